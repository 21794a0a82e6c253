"""The append-only file: jobs survive restarts and hard kills, damaged files
are refused (or cut back when only the tail is missing), BGREWRITEAOF
compacts the file without losing jobs added meanwhile, and INFO reports it."""

import contextlib
import os
import shutil
import tempfile
import threading
from pathlib import Path

import pytest

from tarnex_client import ConnectionClosed, ReplyError, Status, wait_until

AOF = "tarnex.aof"
# The advice names the repair tool where `make install` puts it.
CHECK_AOF = os.environ.get("TARNEX_INSTALL_BINDIR", "/usr/local/bin") + "/tarnex-check-aof"
BAD_FORMAT = ("Bad file format reading the append only file: make a backup of your AOF file, "
              "then use %s --fix <filename>" % CHECK_AOF)
UNEXPECTED_EOF = ("Unexpected end of file reading the append only file. You can: 1) Make a backup "
                  "of your AOF file, then use %s --fix <filename>. 2) Alternatively " % CHECK_AOF +
                  "you can set the 'aof-load-truncated' configuration option to yes and restart the "
                  "server.")


def addjob(c, queue, body, *options):
    reply = c.call("ADDJOB", queue, body, "0", *options)
    assert isinstance(reply, Status), reply
    return str(reply)


def state(c, jid):
    reply = c.call("SHOW", jid)
    if reply is None:
        return None
    info = dict(zip([n.decode() for n in reply[0::2]], reply[1::2]))
    return info["state"].decode(), info["body"]


def info_fields(c):
    text = c.call("INFO", "persistence").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def record(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def aof_path(srv):
    return srv.dir / AOF


def aof_size(srv):
    return aof_path(srv).stat().st_size


def wait_aof_size(srv, c, timeout=10):
    """Waits until the write buffer is empty and INFO and the file agree on
    the size. A reply does not mean its record was written: under everysec
    a write waits (up to 2 s) for a background fsync still running, and
    the sizes agree meanwhile too, on the old size."""
    def written():
        fields = info_fields(c)
        return (fields["aof_buffer_length"] == "0"
                and int(fields["aof_current_size"]) == aof_size(srv))
    wait_until(written, timeout)
    return aof_size(srv)


@pytest.fixture
def aof_server(server):
    return server(appendonly="yes")


def test_jobs_survive_restart_with_their_state(aof_server):
    srv = aof_server
    c = srv.client()
    kept = [addjob(c, "q", "body%d" % i, "RETRY", "1") for i in range(4)]
    delayed = addjob(c, "later", "sleeper", "DELAY", "3600")
    gone = [addjob(c, "q", "deleted"), addjob(c, "q", "acked")]
    assert c.call("DELJOB", gone[0]) == 1
    assert c.call("ACKJOB", gone[1]) == 1
    assert c.call("QLEN", "q") == 4
    wait_aof_size(srv, c)

    srv.restart()
    c = srv.client()
    # Queued jobs come back active and are queued again by the scheduler.
    wait_until(lambda: c.call("QLEN", "q") == 4, timeout=10)
    for i, jid in enumerate(kept):
        assert state(c, jid) == ("queued", b"body%d" % i)
    assert state(c, delayed) == ("active", b"sleeper")
    assert c.call("QLEN", "later") == 0
    for jid in gone:
        assert state(c, jid) is None
    assert "DB loaded from append only file:" in srv.log_text()


def test_acknowledged_jobs_survive_kill9_with_fsync_always(server):
    srv = server(appendonly="yes", appendfsync="always")
    c = srv.client()
    ids = [addjob(c, "q", "job%d" % i) for i in range(50)]
    # No wait: every reply above followed its record's write.
    assert srv.kill9() == -9
    srv.start()
    c = srv.client()
    assert all(state(c, jid) is not None for jid in ids)
    assert {state(c, jid)[1] for jid in ids} == {b"job%d" % i for i in range(50)}


def _stopped_with_file(server, content, **directives):
    """A stopped AOF server whose file holds content."""
    srv = server(appendonly="yes", **directives)
    assert srv.stop() == 0
    aof_path(srv).write_bytes(content)
    return srv


def _valid_records(server):
    """Two LOADJOB records as a server writes them, and the first one's ID."""
    srv = server(appendonly="yes")
    c = srv.client()
    first = addjob(c, "q", "first")
    wait_aof_size(srv, c)
    one = aof_path(srv).read_bytes()
    addjob(c, "q", "second")
    wait_aof_size(srv, c)
    both = aof_path(srv).read_bytes()
    assert srv.stop() == 0
    return one, both, first


@pytest.mark.parametrize("cut", [1, 2, 10, 100])
def test_truncated_tail_is_cut_off_when_allowed(server, cut):
    one, both, first = _valid_records(server)
    srv = _stopped_with_file(server, both[:-cut], aof_load_truncated="yes")
    srv.start()
    c = srv.client()
    assert state(c, first) == ("active", b"first")
    assert c.call("INFO", "jobs").decode().count("registered_jobs:1") == 1
    log = srv.log_text()
    assert "!!! Warning: short read while loading the AOF file !!!" in log
    assert "!!! Truncating the AOF at offset %d !!!" % len(one) in log
    assert "AOF loaded anyway because aof-load-truncated is enabled" in log
    assert aof_path(srv).read_bytes() == one
    assert int(info_fields(c)["aof_current_size"]) == len(one)


# Cut inside the second record's header lines: after "*", inside the count
# line, after the first "$", and after the job argument's "$".
@pytest.mark.parametrize("kept", [1, 3, 5, 18])
def test_tail_cut_inside_a_header_line_is_cut_off(server, kept):
    one, both, first = _valid_records(server)
    srv = _stopped_with_file(server, both[:len(one) + kept], aof_load_truncated="yes")
    srv.start()
    c = srv.client()
    assert state(c, first) == ("active", b"first")
    assert "!!! Truncating the AOF at offset %d !!!" % len(one) in srv.log_text()
    assert aof_path(srv).read_bytes() == one


def test_truncated_tail_is_refused_when_not_allowed(server):
    _, both, _ = _valid_records(server)
    srv = _stopped_with_file(server, both[:-5], aof_load_truncated="no")
    srv.start(wait=False)
    assert srv.wait_exit() == 1
    assert UNEXPECTED_EOF in srv.log_text()
    assert aof_path(srv).read_bytes() == both[:-5]


LOADJOB_SHORT = record(b"LOADJOB", b"abc")


@pytest.mark.parametrize("content,message", [
    (b"hello\r\n", BAD_FORMAT),
    (b"*\r\n", BAD_FORMAT),
    (b"*0\r\n", BAD_FORMAT),
    (b"*2\r\n#7\r\nLOADJOB\r\n",
     ("AOF record at offset 0 rejected: its length line does not start with '$'.", BAD_FORMAT)),
    (b"*2\r\n$-5\r\nLOADJOB\r\n", BAD_FORMAT),
    (b"*2\r\n$x\r\nLOADJOB\r\n", BAD_FORMAT),
    # A LOADJOB record without its job, and a command no AOF holds.
    (record(b"LOADJOB"), BAD_FORMAT),
    (record(b"PING"), BAD_FORMAT),
    (record(b"NOSUCHCMD", b"x"), "Unknown command 'NOSUCHCMD' reading the append only file"),
    (LOADJOB_SHORT, ("LOADJOB record rejected: record length truncated.",
                     "Unrecoverable error loading AOF: corrupted LOADJOB data.")),
    (record(b"loadjob", b"\x00" * 100), ("LOADJOB record rejected: id truncated.",
                                          "Unrecoverable error loading AOF: corrupted LOADJOB data.")),
], ids=["no-asterisk", "empty-count", "zero-count", "no-dollar", "negative-length",
        "bad-length", "loadjob-arity", "other-command", "unknown-command", "short-job",
        "zero-job"])
def test_corrupt_file_refuses_to_start(server, content, message):
    # Even with truncation allowed: these are not cut records.
    srv = _stopped_with_file(server, content, aof_load_truncated="yes")
    srv.start(wait=False)
    assert srv.wait_exit() == 1
    for line in message if isinstance(message, tuple) else (message,):
        assert line in srv.log_text()


def test_absurd_length_is_a_cut_record_not_an_allocation(server):
    one, _, first = _valid_records(server)
    content = one + b"*2\r\n$7\r\nLOADJOB\r\n$9223372036854775807\r\nabc"
    srv = _stopped_with_file(server, content)
    srv.start()
    c = srv.client()
    assert state(c, first) == ("active", b"first")
    assert aof_path(srv).read_bytes() == one


def test_empty_file_and_deleted_jobs_load_nothing(server):
    srv = _stopped_with_file(server, b"")
    srv.start()
    c = srv.client()
    assert info_fields(c)["aof_current_size"] == "0"
    addjob(c, "q", "x")
    jid = addjob(c, "q", "y")
    assert c.call("DELJOB", jid) == 1
    wait_aof_size(srv, c)
    assert aof_path(srv).read_bytes().count(b"DELJOB") == 1
    srv.restart()
    c = srv.client()
    assert state(c, jid) is None
    assert c.call("INFO", "jobs").decode().count("registered_jobs:1") == 1


# IDs validation lets in that a node never makes: a peer or an older file
# may hold them, and they must work like any other.
@pytest.mark.parametrize("odd", [
    b"T-ABCDEF01-AAAAAAAAAAAAAAAAAAAAAAAA-05a1",  # upper-case hex
    b"T-abcdef01-AAAA!AAA AAAAAAAAAAAAAAA-05a1",  # outside the Base64 alphabet
    b"T-ffffffff-////////////////AAAAAAAA-05a1",  # packs to the out-of-line mark
])
def test_a_loaded_job_with_an_id_of_another_form_works_like_any(server, odd):
    assert len(odd) == 40
    srv = server(appendonly="yes")
    c = srv.client()
    made = addjob(c, "q", "payload", "RETRY", "1")
    wait_aof_size(srv, c)
    assert srv.stop() == 0
    aof_path(srv).write_bytes(aof_path(srv).read_bytes().replace(made.encode(), odd))
    srv.start()
    c = srv.client()
    wait_until(lambda: c.call("QLEN", "q") == 1, timeout=10)
    assert state(c, odd) == ("queued", b"payload")
    assert state(c, made) is None
    assert [str(x).encode() for x in c.call("JSCAN")[1]] == [odd]
    got = c.call("GETJOB", "NOHANG", "FROM", "q")
    assert got == [[b"q", odd, b"payload"]]
    # Acknowledged, it leaves the AOF too.
    assert c.call("ACKJOB", odd) == 1
    assert state(c, odd) is None
    wait_aof_size(srv, c)
    srv.restart()
    c = srv.client()
    assert state(c, odd) is None
    assert c.call("QLEN", "q") == 0


def rewrite_done(c):
    return info_fields(c)["aof_rewrite_in_progress"] == "0"


def test_bgrewriteaof_compacts_and_keeps_jobs_added_meanwhile(aof_server):
    srv = aof_server
    c = srv.client()
    ids = [addjob(c, "q", "x" * 200) for _ in range(300)]
    assert c.call("DELJOB", *ids[20:]) == 280
    before = wait_aof_size(srv, c)

    assert c.call("BGREWRITEAOF") == Status("Background append only file rewriting started")
    assert c.call("BGREWRITEAOF") == ReplyError(
        "ERR Background append only file rewriting already in progress")
    wait_until(lambda: rewrite_done(c), timeout=20)
    assert info_fields(c)["aof_last_bgrewrite_status"] == "ok"
    after = wait_aof_size(srv, c)
    assert after < before // 10
    assert int(info_fields(c)["aof_base_size"]) == after

    # Jobs added and deleted while the child writes reach the new file
    # through the pipe or the parent's residual buffer.
    assert c.call("BGREWRITEAOF") == Status("Background append only file rewriting started")
    added, removed = [], []
    while not rewrite_done(c):
        added.append(addjob(c, "q", "during"))
        removed.append(addjob(c, "q", "during-deleted"))
        assert c.call("DELJOB", removed[-1]) == 1
        assert len(added) < 100000
    added.append(addjob(c, "q", "after"))
    srv.wait_log("Background AOF rewrite finished successfully")
    assert info_fields(c)["aof_state"] == "on"
    wait_aof_size(srv, c)
    assert not list(srv.dir.glob("temp-rewriteaof-*"))

    srv.restart()
    c = srv.client()
    for jid in ids[:20] + added:
        assert state(c, jid) is not None, jid
    for jid in ids[20:25] + removed:
        assert state(c, jid) is None, jid
    assert c.call("INFO", "jobs").decode().count("registered_jobs:%d" % (20 + len(added))) == 1


def _proc_stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def _children(pid):
    kids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            st = _proc_stat(int(entry.name))
            if st is not None and st[1] == pid:
                kids.append(int(entry.name))
    return kids


@contextlib.contextmanager
def _rewrite_in_diff_phase(srv):
    """Starts a rewrite while a steady writer keeps its child in the diff
    phase (about a second); yields the child's pid."""
    c = srv.client()
    c.pipeline([("ADDJOB", "q", "x" * 100, "0") for _ in range(5000)])
    stop = threading.Event()

    def keep_writing(w):
        try:
            while not stop.is_set():
                w.call("ADDJOB", "q", "during", "0")
        except (OSError, ConnectionError, ConnectionClosed, ReplyError):
            pass

    writer = threading.Thread(target=keep_writing, args=(srv.client(),), daemon=True)
    writer.start()
    try:
        assert c.call("BGREWRITEAOF") == Status("Background append only file rewriting started")
        yield wait_until(lambda: _children(srv.pid), timeout=10)[0]
    finally:
        stop.set()
        writer.join(timeout=10)


def _gone(pid):
    st = _proc_stat(pid)
    return st is None or st[0] == "Z"


def test_rewrite_child_gives_up_at_once_when_the_server_dies(aof_server):
    # Killed while its child reads the parent's diff, the server leaves a
    # child that would otherwise wait out the 5 s acknowledgement time-out.
    srv = aof_server
    with _rewrite_in_diff_phase(srv) as child:
        assert not _gone(child), "the child ended before the test could kill its parent"
        srv.kill9()
        # Checked before the writer is joined, so a writer that only sees
        # the end of its connection when the child exits cannot hide it.
        wait_until(lambda: _gone(child), timeout=3, message="the rewrite child outlived its parent")


def test_rewrite_child_holds_no_socket(aof_server):
    # Copies of the client connections and bus links in the child would keep
    # them open for their peers after the server died, until the child ends.
    srv = aof_server
    peer = srv.client()
    assert peer.call("PING") == Status("PONG")

    def sockets_closed(child):
        if _gone(child):
            return False
        try:
            links = [os.readlink(fd) for fd in Path("/proc/%d/fd" % child).iterdir()]
        except OSError:
            return False
        # Listed while the child lived: an empty list from a process that
        # already ended proves nothing.
        return not _gone(child) and not [t for t in links if t.startswith("socket:")]

    with _rewrite_in_diff_phase(srv) as child:
        wait_until(lambda: sockets_closed(child), timeout=5,
                   message="the rewrite child kept sockets of the server")
    assert peer.call("PING") == Status("PONG")


def test_info_reports_the_aof(server):
    off = server()
    fields = info_fields(off.client())
    assert fields["aof_enabled"] == "0"
    assert fields["aof_state"] == "off"
    assert "aof_current_size" not in fields

    srv = server(appendonly="yes")
    c = srv.client()
    addjob(c, "q", "x")
    size = wait_aof_size(srv, c)
    fields = info_fields(c)
    assert size > 0
    assert (fields["aof_enabled"], fields["aof_state"]) == ("1", "on")
    assert (fields["aof_rewrite_in_progress"], fields["aof_last_write_status"]) == ("0", "ok")
    assert fields["aof_buffer_length"] == "0"
    assert fields["aof_rewrite_buffer_length"] == "0"
    assert fields["aof_pending_bio_fsync"] in ("0", "1")


def _syscalls_of(trace_path, pid):
    """The calls of one process in an `strace -f` log, in order."""
    calls = []
    for line in Path(trace_path).read_text().splitlines():
        head, _, call = line.partition(" ")
        if head == str(pid):
            calls.append(call.strip())
    return calls


def _synced_dir_before_first_record(calls, start):
    """From calls[start:], whether a directory descriptor is fsynced before
    the first record is written."""
    dir_fds = set()
    for call in calls[start:]:
        if call.startswith("openat(") and "O_DIRECTORY" in call and "= " in call:
            dir_fds.add(call.rsplit("= ", 1)[1].split()[0])
        elif call.startswith("fsync(") and call[6:].split(")")[0] in dir_fds and call.endswith("= 0"):
            return True
        elif call.startswith("write(") and "LOADJOB" in call:
            return False
    return False


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_directory_is_synced_after_creation_and_rewrite(server, monkeypatch):
    import conftest
    trace_dir = tempfile.mkdtemp(prefix="tarnex-strace-")
    trace = os.path.join(trace_dir, "trace")
    plain = conftest.Server.command_line
    monkeypatch.setattr(conftest.Server, "command_line", lambda self: [
        "strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,rename,fsync,write"] + plain(self))
    srv = server(appendonly="yes", appendfsync="always")
    c = srv.client()
    addjob(c, "q", "first")
    assert c.call("BGREWRITEAOF") is not None
    wait_until(lambda: rewrite_done(c), timeout=20)
    srv.wait_log("Background AOF rewrite finished successfully")
    addjob(c, "q", "after the rewrite")
    server_pid = c.call("INFO", "server").decode().split("process_id:")[1].split("\r\n")[0]
    with contextlib.suppress(ConnectionClosed):
        c.call("SHUTDOWN")
    srv.wait_exit()
    calls = _syscalls_of(trace, server_pid)
    shutil.rmtree(trace_dir)

    created = next(i for i, call in enumerate(calls) if call.startswith("openat(") and f'"{AOF}"' in call
                   and "O_CREAT" in call)
    assert _synced_dir_before_first_record(calls, created + 1), calls[created:created + 20]
    renamed = next(i for i, call in enumerate(calls) if call.startswith("rename(") and f'"{AOF}"' in call)
    assert _synced_dir_before_first_record(calls, renamed + 1), calls[renamed:renamed + 20]

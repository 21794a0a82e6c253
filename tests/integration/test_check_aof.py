"""tarnex-check-aof: it finds the damage the server refuses to load, says
where and why, and its fix leaves a file the server loads, with a copy of
the original beside it; a sound file is never touched."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import REPO_ROOT, server_binary
from tarnex_client import Status, wait_until

AOF = "tarnex.aof"
ID_UNSEEN = b"T-aaaaaaaa-AAAAAAAAAAAAAAAAAAAAAAAA-05a1"


def check_aof_binary():
    path = os.environ.get("TARNEX_CHECK_AOF")
    if path:
        return Path(path)
    beside = server_binary().parent / "tarnex-check-aof"
    return beside if beside.exists() else REPO_ROOT / "build" / "tarnex-check-aof"


def check_aof(*args, stdin=""):
    return subprocess.run([str(check_aof_binary()), *map(str, args)], input=stdin,
                          capture_output=True, text=True, timeout=60)


def record(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def addjob(c, body):
    reply = c.call("ADDJOB", "q", body, "0")
    assert isinstance(reply, Status), reply
    return str(reply)


@pytest.fixture
def written(server):
    """A file as a server writes it: three LOADJOBs and a DELJOB, the size
    after each record, the IDs of the jobs still there and of the deleted
    one; the server is stopped."""
    srv = server(appendonly="yes")
    c = srv.client()
    ends = []

    def settle():
        def flushed():
            info = c.call("INFO", "persistence").decode()
            return "aof_buffer_length:0\r\n" in info and \
                "aof_current_size:%d\r\n" % (srv.dir / AOF).stat().st_size in info
        wait_until(flushed, 10)
        ends.append((srv.dir / AOF).stat().st_size)

    kept = []
    for body in ("one", "two"):
        kept.append(addjob(c, body))
        settle()
    gone = addjob(c, "gone")
    settle()
    assert c.call("DELJOB", gone) == 1
    settle()
    assert srv.stop() == 0
    return srv, (srv.dir / AOF).read_bytes(), ends, kept, gone


def jobs_after_start(srv, ids):
    srv.start()
    c = srv.client()
    return [c.call("SHOW", jid) is not None for jid in ids]


TRUNCATED = "truncated record (the file ends inside it)"
BAD_FORMAT = "bad record format (a missing or bad '*' count, or a bad '$' length)"


# Damage to a server-written file: the content, where the damage starts and
# the reason the tool gives.
def damages(content, ends):
    return {
        "cut-inside-last-record": (content[:-3], ends[-2], TRUNCATED),
        "cut-inside-a-job": (content[:ends[0] + 30], ends[0], TRUNCATED),
        "garbage-appended": (content + b"garbage\r\n", len(content), BAD_FORMAT),
        "bad-length-appended": (content + b"*2\r\n$x\r\nDELJOB\r\n", len(content), BAD_FORMAT),
        "unknown-command-appended": (content + record(b"FROBNICATE", ID_UNSEEN), len(content),
                                     'unknown command "FROBNICATE"'),
        "bad-job-appended": (content + record(b"LOADJOB", b"abc"), len(content), "corrupted LOADJOB data"),
    }


DAMAGES = ["cut-inside-last-record", "cut-inside-a-job", "garbage-appended", "bad-length-appended",
           "unknown-command-appended", "bad-job-appended"]


@pytest.mark.parametrize("damage", DAMAGES)
def test_damage_the_server_refuses_is_found_and_fixed(written, damage):
    srv, content, ends, kept, gone = written
    broken, offset, why = damages(content, ends)[damage]
    path = srv.dir / AOF
    path.write_bytes(broken)

    # The server refuses it (truncation not allowed), and the tool agrees.
    srv.args += ["--aof-load-truncated", "no"]
    srv.start(wait=False)
    assert srv.wait_exit() == 1
    result = check_aof(path)
    assert result.returncode == 1, result
    records = sum(1 for e in ends if e <= offset)
    assert result.stdout.splitlines() == [
        "%s: %d valid records in the first %d of %d bytes" % (path, records, offset, len(broken)),
        "%s: first bad byte at offset %d: %s" % (path, offset, why),
    ]

    fixed = check_aof("--fix", "--yes", path)
    assert fixed.returncode == 0, fixed
    assert fixed.stdout.splitlines()[-1] == \
        "%s: cut to %d bytes, %d records; the original is in %s.bak" % (path, offset, records, path)
    assert path.read_bytes() == broken[:offset]
    assert Path(str(path) + ".bak").read_bytes() == broken
    assert check_aof(path).returncode == 0

    # The round trip: the server loads the fixed file, truncation still off.
    # ends: the two kept LOADJOBs, the deleted job's LOADJOB, its DELJOB.
    present = jobs_after_start(srv, kept + [gone])
    assert present == [ends[0] <= offset, ends[1] <= offset, ends[2] <= offset < ends[3]]
    assert "Truncating the AOF" not in srv.log_text()


def test_fix_asks_first_and_changes_nothing_without_a_yes(written):
    srv, content, ends, _, _ = written
    path = srv.dir / AOF
    path.write_bytes(content[:-3])
    for answer in ("", "n\n", "yes please\n"):
        result = check_aof("--fix", path, stdin=answer)
        assert result.returncode == 1, (answer, result)
        assert "Continue? [y/N]: " in result.stdout
        assert "dropping the %d bytes from offset %d on" % (len(content) - 3 - ends[-2], ends[-2]) \
            in result.stdout
        # The answer, typed at a terminal, would end the prompt's line.
        assert result.stdout.endswith("Continue? [y/N]: Nothing changed.\n") or \
            result.stdout.endswith("Continue? [y/N]: \nNothing changed.\n")
        assert path.read_bytes() == content[:-3]
        assert not Path(str(path) + ".bak").exists()
    result = check_aof("--fix", path, stdin="y\n")
    assert result.returncode == 0, result
    assert path.read_bytes() == content[:ends[-2]]


def test_sound_file_is_never_touched(written):
    srv, content, _, _, _ = written
    path = srv.dir / AOF
    before = path.stat()
    result = check_aof(path)
    assert result.returncode == 0
    assert result.stdout == "%s: 4 records, %d bytes: sound\n" % (path, len(content))
    result = check_aof("--fix", "--yes", path)
    assert result.returncode == 0
    assert result.stdout.splitlines()[-1] == "Nothing to fix."
    assert path.read_bytes() == content
    assert path.stat().st_mtime_ns == before.st_mtime_ns
    assert not Path(str(path) + ".bak").exists()


def test_an_existing_backup_is_not_overwritten(written):
    srv, content, _, _, _ = written
    path = srv.dir / AOF
    path.write_bytes(content + b"junk")
    Path(str(path) + ".bak").write_bytes(b"older copy")
    result = check_aof("--fix", "--yes", path)
    assert result.returncode == 1
    assert "%s.bak exists: move it away first; nothing changed" % path in result.stderr
    assert path.read_bytes() == content + b"junk"
    assert Path(str(path) + ".bak").read_bytes() == b"older copy"


@pytest.mark.parametrize("args,status,where,text", [
    ([], 2, "stderr", "tarnex-check-aof: no file given"),
    (["--bogus", "x"], 2, "stderr", "tarnex-check-aof: unknown option --bogus"),
    (["--yes", "x"], 2, "stderr", "tarnex-check-aof: --yes goes with --fix"),
    (["/nonexistent/tarnex.aof"], 2, "stderr",
     "tarnex-check-aof: cannot read /nonexistent/tarnex.aof: No such file or directory"),
    (["--help"], 0, "stdout", "Usage: tarnex-check-aof [--fix [--yes]] <file.aof>"),
])
def test_usage_and_unreadable_files(args, status, where, text):
    result = check_aof(*args)
    assert result.returncode == status
    assert getattr(result, where).splitlines()[0] == text

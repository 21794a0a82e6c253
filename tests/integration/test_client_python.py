"""The Python client package (clients/python) against real servers: typed
calls and their errors, cursor iterators, pipelining, AUTH, time-outs,
discovery and failover in a three-node cluster, the worker helper, and TLS."""

import logging
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from certs import certs, named_certs, tls_nodes  # noqa: F401 (fixtures)
from tarnex_client import wait_until

REPO_ROOT = Path(__file__).resolve().parents[2]
PY_CLIENT = REPO_ROOT / "clients" / "python"
sys.path.insert(0, str(PY_CLIENT))

import tarnex  # noqa: E402

BAD_ID = "T-00000000-000000000000000000000000-0000"  # well formed, never issued


def addr(srv):
    return "%s:%d" % (srv.host, srv.port)


@pytest.fixture
def client(server):
    srv = server()
    c = tarnex.Client([addr(srv)], timeout=5.0)
    yield c
    c.close()


def test_add_job_options_reach_the_job(client):
    jid = client.add_job("q", b"\x00body\r\n", ttl=100, retry=7, delay=5, replicate=1)
    job = client.show(jid)
    assert job["id"] == jid and job["queue"] == "q" and job["body"] == b"\x00body\r\n"
    assert (job["retry"], job["delay"], job["repl"], job["state"]) == (7, 5, 1, "active")
    assert 98 <= job["ttl"] <= 100
    assert client.show(BAD_ID) is None
    # A delayed job is not queued yet.
    assert client.qlen("q") == 0
    assert client.get_jobs("q", nohang=True) == []


def test_fetch_nack_working_and_ack(client):
    ids = [client.add_job("q", "job %d" % i, retry=30) for i in range(3)]
    assert client.qlen("q") == 3
    assert [j.id for j in client.qpeek("q", 2)] == ids[:2]
    assert [j.id for j in client.qpeek("q", -1)] == ids[2:]

    jobs = client.get_jobs(["other", "q"], count=2, timeout=1.0, withcounters=True)
    assert [(j.queue, j.id, j.text, j.nacks) for j in jobs] == \
        [("q", ids[0], "job 0", 0), ("q", ids[1], "job 1", 0)]
    assert client.nack(ids[0]) == 1
    again = client.get_job("q", timeout=1.0, withcounters=True)
    assert (again.id, again.nacks) == (ids[0], 1)
    assert client.working(ids[0]) == 30
    assert client.dequeue(ids[2]) == 1 and client.qlen("q") == 0
    assert client.enqueue(ids[2]) == 1 and client.qlen("q") == 1
    assert client.ack(*ids) == 3
    assert client.qlen("q") == 0
    assert client.show(ids[0]) is None
    fid = client.add_job("q", "fast")
    assert client.fast_ack(fid, BAD_ID) == 1
    assert client.show(fid) is None


def test_blocking_fetch_returns_empty_after_its_timeout(client):
    start = time.monotonic()
    assert client.get_jobs("empty", timeout=0.2) == []
    assert time.monotonic() - start >= 0.2
    assert client.get_job("empty", timeout=0.1) is None
    # 0 means do not wait (the server would read TIMEOUT 0 as no limit).
    start = time.monotonic()
    assert client.get_jobs("empty", timeout=0) == []
    assert time.monotonic() - start < 4


def test_error_replies_raise_typed_exceptions(server, client):
    client.pause("paused", "in")
    for i in range(2):
        client.add_job("full", str(i))
    cases = [
        (tarnex.BadIdError, "BADID", lambda: client.ack("not-an-id")),
        (tarnex.NoJobError, "NOJOB", lambda: client.working(BAD_ID)),
        (tarnex.PausedError, "PAUSED", lambda: client.add_job("paused", "x")),
        (tarnex.MaxLenError, "MAXLEN", lambda: client.add_job("full", "x", maxlen=2)),
        (tarnex.NoReplicationError, "NOREPL", lambda: client.add_job("q", "x", replicate=2)),
        (tarnex.ReplyError, "ERR", lambda: client.add_job("q", "x", ttl=5, delay=5)),
        (tarnex.ReplyError, "ERR", lambda: client.call("NOSUCHCOMMAND")),
    ]
    for cls, code, call in cases:
        with pytest.raises(cls) as info:
            call()
        assert info.value.code == code, info.value
    # The connection stays usable after every refusal.
    assert client.ping() == "PONG"
    # WORKING is refused once half the TTL has passed. The TTL counts from
    # the server's whole-second clock: 4 s last more than 3 s, and half of
    # them have passed after at most 2 s.
    jid = client.add_job("q", "short", ttl=4, retry=1)
    time.sleep(2.1)
    with pytest.raises(tarnex.TooLateError):
        client.working(jid)


def test_pause_states(client):
    assert client.pause("pq") == "none"
    assert client.pause("pq", "out") == "out"
    assert client.pause("pq", "in", "out") == "all"
    assert client.qstat("pq")["pause"] == "all"
    assert client.pause("pq", "none") == "none"
    assert client.qstat("never-made") is None


def test_scans_follow_the_cursor_to_the_end(client):
    pipe = client.pipeline()
    for i in range(300):
        pipe.add_job("scan-%d" % (i % 40), str(i))
    ids = pipe.execute(raise_on_error=True)
    assert len(set(ids)) == 300
    assert set(client.jscan(count=7)) == set(ids)
    assert set(client.qscan(count=3)) == {"scan-%d" % i for i in range(40)}
    assert set(client.qscan(minlen=8, count=2)) == {"scan-%d" % i for i in range(20)}
    assert set(client.jscan(queue="scan-1", count=2)) == set(ids[1::40])
    client.get_jobs("scan-1", count=100, timeout=1.0)
    assert set(client.jscan(queue="scan-1", states=["active"])) == set(ids[1::40])
    assert list(client.jscan(queue="scan-2", states="active")) == []
    full = list(client.jscan(queue="scan-3", reply="all"))
    assert sorted(j["body"] for j in full) == sorted(str(i).encode() for i in range(3, 300, 40))


def test_pipeline_keeps_replies_aligned_with_an_error_among_them(client):
    with client.pipeline() as pipe:
        pipe.add_job("pq", "a").ack("bad-id").add_job("pq", "b").qlen("pq")
        assert len(pipe) == 4
        first, err, second, length = pipe.execute()
    assert isinstance(err, tarnex.BadIdError)
    assert first.startswith("T-") and second.startswith("T-") and length == 2
    pipe = client.pipeline().ack("bad-id")
    with pytest.raises(tarnex.BadIdError):
        pipe.execute(raise_on_error=True)
    with pytest.raises(ValueError):
        client.pipeline().get_jobs("pq")


def test_info_and_hello(server, client):
    info = client.info()
    assert info["tcp_port"] == int(client.address.rsplit(":", 1)[1])
    assert isinstance(info["uptime_in_seconds"], int)
    assert "registered_jobs" in client.info("jobs")
    hello = client.hello()
    assert hello.version == 1 and len(hello.nodes) == 1
    assert hello.nodes[0].id == hello.myself == client.node_id
    assert hello.nodes[0].priority == 1


def test_auth_on_connect_and_on_reconnect(server):
    srv = server(wait=False, requirepass="s3cret")

    def answers():
        try:
            return tarnex.Client([addr(srv)], password="s3cret", retries=0).ping()
        except tarnex.TarnexConnectionError:
            return False

    wait_until(answers, 10)
    with pytest.raises(tarnex.AuthenticationError):
        tarnex.Client([addr(srv)]).ping()
    with pytest.raises(tarnex.AuthenticationError):
        tarnex.Client([addr(srv)], password="wrong").ping()
    c = tarnex.Client([addr(srv)], password="s3cret")
    jid = c.add_job("q", "x")
    srv.restart(wait=False)
    wait_until(answers, 10)
    # The old connection is gone; the client reconnects and authenticates.
    assert c.show(jid) is None
    assert c.add_job("q", "y").startswith("T-")
    c.close()


def test_time_outs_on_a_node_that_never_answers():
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    port = silent.getsockname()[1]
    try:
        c = tarnex.Client(["127.0.0.1:%d" % port], timeout=0.3, retries=0)
        start = time.monotonic()
        with pytest.raises(tarnex.TarnexTimeoutError):
            c.ping()
        assert time.monotonic() - start < 10
        # A closed port is a connection error, not a hang.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        dead = closed.getsockname()[1]
        closed.close()
        with pytest.raises(tarnex.TarnexConnectionError):
            tarnex.Client(["127.0.0.1:%d" % dead], retries=0).ping()
    finally:
        silent.close()


def test_discovery_and_failover_in_a_three_node_cluster(cluster):
    nodes = cluster(3, cluster_node_timeout=2000)
    first_id = nodes[0].call("CLUSTER", "MYID").decode()
    c = tarnex.Client([addr(nodes[0])], timeout=5.0)
    assert c.ping() == "PONG" and c.node_id == first_id
    jid = c.add_job("fq", "survives", replicate=3, retry=60)
    assert sorted(c.nodes()) == sorted(addr(s) for s in nodes)
    assert c.address == addr(nodes[0])
    nodes[0].kill9()
    # The next call moves to another node learned through HELLO.
    job = c.show(jid)
    assert job is not None and job["body"] == b"survives"
    assert c.address in (addr(nodes[1]), addr(nodes[2]))
    assert c.node_id not in (None, first_id)   # HELLO was read on the new node

    def known_after_reconnect():
        c.close()
        c.ping()
        return c.nodes()

    # Once the cluster marks the dead node as failing, HELLO leaves it out.
    wait_until(lambda: addr(nodes[0]) not in known_after_reconnect(), 20)
    nodes[0].start()
    c.close()


# --- worker ---


def test_worker_acks_successes_nacks_failures_and_logs_them(client, caplog):
    ids = [client.add_job("wq", body, retry=30) for body in ("ok", "fail", "ok2")]
    seen = []
    lock = threading.Lock()

    def handler(job):
        with lock:
            seen.append(job.text)
        if job.text == "fail":
            raise RuntimeError("handler broke")

    worker = tarnex.Worker(client, ["wq"], handler, concurrency=2, poll=0.2)
    caplog.set_level(logging.ERROR, logger="tarnex.worker")
    worker.start()
    try:
        wait_until(lambda: client.show(ids[0]) is None and client.show(ids[2]) is None, 10)
        wait_until(lambda: (client.show(ids[1]) or {}).get("nacks", 0) >= 1, 10)
    finally:
        client.pause("wq", "out")   # the failing job would loop otherwise
        worker.stop()
        worker.join()
    assert {"ok", "ok2", "fail"} <= set(seen)
    failures = [r for r in caplog.records if "handler broke" in (r.exc_text or "")]
    assert failures and ids[1] in failures[0].getMessage()
    assert worker.processed == 2 and worker.failed >= 1


def test_worker_heartbeats_keep_a_slow_job_from_redelivery(client):
    jid = client.add_job("slow", "x", retry=1, ttl=60)
    calls = []

    def handler(job):
        calls.append(job.id)
        time.sleep(3.0)

    worker = tarnex.Worker(client, ["slow"], handler, concurrency=2, poll=0.2)
    worker.start()
    try:
        wait_until(lambda: client.show(jid) is None, 15)
    finally:
        worker.stop()
        worker.join()
    # Without WORKING the job would be queued again after one second and the
    # second slot would have run it too.
    assert calls == [jid]


WORKER_SCRIPT = textwrap.dedent("""
    import sys, time, pathlib
    sys.path.insert(0, sys.argv[1])
    import tarnex
    marker = pathlib.Path(sys.argv[3])
    sleep = float(sys.argv[4])
    def handler(job):
        marker.write_text(job.id)
        time.sleep(sleep)
    client = tarnex.Client([sys.argv[2]])
    tarnex.Worker(client, ["term"], handler, poll=0.2, grace=float(sys.argv[5])).run()
    print("stopped", flush=True)
""")


@pytest.mark.parametrize("handler_seconds,grace,finished", [(1.5, 30, True), (60, 0.5, False)])
def test_worker_stops_on_sigterm(server, tmp_path, handler_seconds, grace, finished):
    srv = server()
    c = tarnex.Client([addr(srv)])
    jid = c.add_job("term", "x", retry=120)
    marker = tmp_path / "started"
    script = tmp_path / "worker.py"
    script.write_text(WORKER_SCRIPT)
    proc = subprocess.Popen([sys.executable, str(script), str(PY_CLIENT), addr(srv), str(marker),
                             str(handler_seconds), str(grace)], stdout=subprocess.PIPE)
    try:
        wait_until(marker.exists, 15)
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0 and b"stopped" in out
    job = c.show(jid)
    if finished:
        assert job is None          # finished within the grace period: acked
    else:
        assert job["nacks"] == 1 and job["state"] == "queued"   # handed back


# --- a producer and a worker through a node failure ---

LOAD_JOBS = 10000


def test_ten_thousand_jobs_survive_a_node_kill_and_restart(cluster):
    nodes = cluster(3, cluster_node_timeout=1000)
    seeds = [addr(s) for s in nodes]
    done = set()
    lock = threading.Lock()

    def handler(job):
        with lock:
            done.add(job.body)

    producer = tarnex.Client(seeds, timeout=10.0, retries=10)
    worker = tarnex.Worker(tarnex.Client(seeds, retries=10), ["load"], handler,
                           concurrency=4, poll=0.2)
    worker.start()
    produced = [0]
    errors = []

    def produce():
        try:
            batch = 100
            for start in range(0, LOAD_JOBS, batch):
                while True:
                    pipe = producer.pipeline()
                    for i in range(start, start + batch):
                        pipe.add_job("load", str(i), replicate=2, retry=2, timeout=5.0)
                    try:
                        results = pipe.execute()
                    except tarnex.TarnexConnectionError:
                        continue
                    failed = [r for r in results if isinstance(r, Exception)]
                    if not failed:
                        break
                    # NOREPL while the cluster notices the dead node: the
                    # whole batch again (duplicates are fine, at least once).
                    time.sleep(0.1)
                produced[0] = start + batch
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    t = threading.Thread(target=produce, daemon=True)
    t.start()
    try:
        wait_until(lambda: produced[0] >= LOAD_JOBS // 3 or errors, 30)
        victim = next(s for s in nodes if addr(s) == producer.address) if producer.address in seeds \
            else nodes[0]
        victim.kill9()
        time.sleep(1.0)
        victim.start()
        t.join(50)
        assert not errors, errors
        assert not t.is_alive(), "producer did not finish"
        wait_until(lambda: len(done) >= LOAD_JOBS, 50,
                   message=lambda: "%d of %d jobs processed" % (len(done), LOAD_JOBS))
    finally:
        worker.stop()
        worker.join()
        producer.close()
    assert done == {str(i).encode() for i in range(LOAD_JOBS)}



# --- the reply parser, against a fake node that sends fixed bytes ---


def serve_once(payload):
    """A listening socket whose first connection gets payload after each
    request it receives (the handshake's HELLO included); returns its port."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)

    def run():
        conn, _ = lsock.accept()
        try:
            while conn.recv(65536):
                # One byte at a time, so the parser resumes at every position.
                for i in range(len(payload)):
                    conn.sendall(payload[i:i + 1])
        except OSError:
            pass    # the client hung up after refusing the bytes
        finally:
            conn.close()
            lsock.close()

    threading.Thread(target=run, daemon=True).start()
    return lsock.getsockname()[1]


@pytest.mark.parametrize("payload,expected", [
    (b"*3\r\n$3\r\na\r\n\r\n:-12\r\n*2\r\n$-1\r\n*-1\r\n", [b"a\r\n", -12, [None, None]]),
    (b"+OK\r\n", "OK"),
    (b"*0\r\n", []),
])
def test_parser_reads_replies_split_at_every_byte(payload, expected):
    c = tarnex.Client(["127.0.0.1:%d" % serve_once(payload)], discover=False, retries=0, timeout=5)
    assert c.call("X") == expected
    c.close()


@pytest.mark.parametrize("payload", [
    b"?what\r\n",                 # unknown type byte
    b"$3\r\nabcde\r\n",           # bulk longer than its length
    b":12x\r\n",                  # not a number
    b"$-2\r\n",                   # negative length
    b"*1\r\n" * 40 + b":1\r\n",   # nested deeper than the bound
])
def test_parser_rejects_malformed_replies(payload):
    c = tarnex.Client(["127.0.0.1:%d" % serve_once(payload)], discover=False, retries=0, timeout=5)
    with pytest.raises(tarnex.ProtocolError):
        c.call("X")
    c.close()


def test_a_lost_shutdown_is_not_sent_to_the_next_node(server):
    first, second = server(), server()
    c = tarnex.Client([addr(first), addr(second)], discover=False)
    with pytest.raises(tarnex.TarnexConnectionError):
        c.call("shutdown")     # the node closes without a reply
    assert first.wait_exit() == 0
    assert second.running() and second.call("PING") == "PONG"
    # Other calls still move on to the next node.
    assert c.ping() == "PONG" and c.address == addr(second)


# --- TLS ---

needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


def tls_addr(srv):
    return "127.0.0.1:%d" % srv.tls_port


@needs_openssl
def test_tls_jobs_client_certificates_and_verification(tls_nodes, named_certs):
    srv, = tls_nodes(1, tls_auth_clients="yes")
    ca, other = str(named_certs / "ca.pem"), str(named_certs / "otherca.pem")
    mine = dict(cafile=ca, certfile=str(named_certs / "client.pem"), keyfile=str(named_certs / "client.key"))
    c = tarnex.Client([tls_addr(srv)], tls=True, timeout=5.0, **mine)
    jid = c.add_job("tq", b"over\r\ntls", retry=30)
    job = c.get_job("tq", timeout=1.0)
    assert (job.id, job.body) == (jid, b"over\r\ntls")
    assert c.ack(jid) == 1 and c.show(jid) is None
    assert isinstance(c._conn._sock, ssl.SSLSocket)
    # The worker's connections are clones: TLS and the certificate carry over.
    done = threading.Event()
    worker = tarnex.Worker(c, ["tq"], lambda j: done.set(), poll=0.2)
    wid = c.add_job("tq", "for the worker")
    worker.start()
    try:
        assert done.wait(10)
        wait_until(lambda: c.show(wid) is None, 10)
    finally:
        worker.stop()
        worker.join()
    c.close()

    own = ssl.create_default_context(cafile=ca)
    own.load_cert_chain(named_certs / "client.pem", named_certs / "client.key")
    unchecked = ssl.create_default_context(cafile=ca)
    unchecked.check_hostname = False
    unchecked.load_cert_chain(named_certs / "client.pem", named_certs / "client.key")
    cases = [
        # The certificate names 127.0.0.1 and tarnex.test, and no other.
        (dict(mine), None),
        (dict(mine, server_hostname="tarnex.test"), None),
        (dict(tls=own), None),
        (dict(mine, server_hostname="elsewhere.test"), "did not verify"),
        (dict(mine, cafile=other), "did not verify: self-signed certificate in certificate chain"),
        # No client certificate, or one from an authority the server does
        # not trust: the server ends the session.
        (dict(cafile=ca), "alert"),
        (dict(mine, certfile=str(named_certs / "stranger.pem"),
              keyfile=str(named_certs / "stranger.key")), "alert"),
    ]
    for kwargs, failure in cases:
        kwargs.setdefault("tls", True)
        with tarnex.Client([tls_addr(srv)], retries=0, timeout=5.0, **kwargs) as c:
            if failure is None:
                assert c.ping() == "PONG", kwargs
                continue
            with pytest.raises(tarnex.TarnexTLSError) as err:
                c.ping()
            assert failure in str(err.value), (kwargs, err.value)
            if "did not verify" in failure:
                assert err.value.verify_message and err.value.verify_message in str(err.value)
    # A certificate without the dialled address fails the name check unless
    # the context leaves names unchecked.
    plain_named, = tls_nodes(1, cert="first", tls_auth_clients="no")
    with pytest.raises(tarnex.TarnexTLSError, match="IP address mismatch"):
        tarnex.Client([tls_addr(plain_named)], tls=True, cafile=ca, retries=0).ping()
    assert tarnex.Client([tls_addr(plain_named)], tls=unchecked, retries=0).ping() == "PONG"
    # Plain bytes on the TLS port, and TLS on the plain port, are connection errors.
    with pytest.raises(tarnex.TarnexConnectionError):
        tarnex.Client([tls_addr(srv)], retries=0, timeout=2.0).ping()
    with pytest.raises(tarnex.TarnexTLSError):
        tarnex.Client([addr(srv)], tls=True, cafile=ca, retries=0, timeout=2.0).ping()
    with pytest.raises(ValueError):
        tarnex.Client([tls_addr(srv)], cafile=ca)
    # A peer that accepts but never answers the handshake: the connect
    # time-out covers it.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        c = tarnex.Client(["127.0.0.1:%d" % silent.getsockname()[1]], tls=True, cafile=ca,
                          connect_timeout=0.3, retries=0)
        with pytest.raises(tarnex.TarnexTimeoutError, match="TLS handshake"):
            c.ping()


@needs_openssl
def test_tls_failover_through_hello_with_an_address_map(tls_nodes, named_certs):
    nodes = tls_nodes(3, tls_auth_clients="no", cluster_node_timeout=2000)
    tls_port = {s.port: s.tls_port for s in nodes}
    ca = str(named_certs / "ca.pem")
    # Without a map the client keeps to its seeds: HELLO names plain ports.
    seeds_only = tarnex.Client([tls_addr(nodes[0])], tls=True, cafile=ca)
    assert seeds_only.ping() == "PONG" and seeds_only.nodes() == [tls_addr(nodes[0])]
    seeds_only.close()

    c = tarnex.Client([tls_addr(nodes[0])], tls=True, cafile=ca, timeout=5.0,
                      address_map=lambda host, port: (host, tls_port[port]))
    jid = c.add_job("fq", "survives", replicate=3, retry=60)
    assert sorted(c.nodes()) == sorted(tls_addr(s) for s in nodes)
    nodes[0].kill9()
    job = c.show(jid)
    assert job is not None and job["body"] == b"survives"
    assert c.address in (tls_addr(nodes[1]), tls_addr(nodes[2]))
    assert isinstance(c._conn._sock, ssl.SSLSocket)
    assert c.ack(jid) == 1
    c.close()
    nodes[0].start()

"""TLS from the C++ side: tarnex-cli, tarnex-benchmark and the client
library (through its test driver) against a server whose tls-port asks for
client certificates. Certificates come from certs.py; the server's is for
the name "first"."""

import shutil
import socket
import subprocess

import pytest

from certs import certs, named_certs, tls_directives, tls_port  # noqa: F401 (fixtures)
from conftest import PortLease
from test_benchmark_tool import ServerDelta, quiet_lines, run_benchmark
from test_cli import CLI
from test_client_library import driver_binary

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


@pytest.fixture
def tls_server(server, named_certs, tls_port):
    # "named" lists 127.0.0.1 and tarnex.test among its names.
    return server(**tls_directives(named_certs, tls_port, name="named", tls_auth_clients="yes"))


def tls_args(certs, port, ca="ca", cert="client", sni=None):
    args = ["-p", str(port), "--tls", "--cacert", str(certs / (ca + ".pem"))]
    if cert:
        args += ["--cert", str(certs / (cert + ".pem")), "--key", str(certs / (cert + ".key"))]
    if sni:
        args += ["--sni", sni]
    return args


def cli(*args, stdin=None):
    return subprocess.run([str(CLI), *args], input=stdin, capture_output=True, text=True, timeout=30)


def test_cli_over_tls_verifies_both_sides(tls_server, certs, tls_port, tmp_path):
    ca_dir = tmp_path / "cas"
    ca_dir.mkdir()
    shutil.copy(certs / "ca.pem", ca_dir / "ca.pem")
    subprocess.run(["openssl", "rehash", str(ca_dir)], check=True, capture_output=True)
    client = tls_args(certs, tls_port)[5:]  # --cert and --key
    # (what, options, exit status, standard output, text standard error holds)
    cases = [
        ("client certificate", tls_args(certs, tls_port), 0, "PONG\n", ""),
        ("name given", tls_args(certs, tls_port, sni="tarnex.test"), 0, "PONG\n", ""),
        ("CA directory", ["-p", str(tls_port), "--tls", "--cacert-dir", str(ca_dir)] + client, 0, "PONG\n", ""),
        # TLS 1.3 lets the client finish before the server checks it, so the
        # refusal may come at the handshake or as an alert on the request.
        ("no client certificate", tls_args(certs, tls_port, cert=None), 1, "", "TLS"),
        ("foreign client certificate", tls_args(certs, tls_port, cert="stranger"), 1, "", "TLS"),
        ("wrong CA", tls_args(certs, tls_port, ca="otherca"), 1, "",
         "the server's certificate did not verify: self-signed certificate in certificate chain"),
        ("wrong name", tls_args(certs, tls_port, sni="second"), 1, "",
         "the server's certificate did not verify: hostname mismatch"),
        ("wrong address", tls_args(certs, tls_port, sni="127.0.0.2"), 1, "",
         "the server's certificate did not verify: IP address mismatch"),
        ("plain port", tls_args(certs, tls_server.port), 1, "", "is it a TLS port?"),
        ("missing CA file", tls_args(certs, tls_port, ca="missing"), 1, "", "missing.pem: No such file"),
    ]
    for what, args, code, out, err in cases:
        r = cli(*args, "PING")
        assert (r.returncode, r.stdout) == (code, out), (what, r.stderr)
        assert err in r.stderr, (what, r.stderr)
        if code == 0:
            assert r.stderr == "", what
    # One command per line of standard input, on one session.
    r = cli(*tls_args(certs, tls_port), stdin="ADDJOB q over-tls 0\nGETJOB NOHANG FROM q\n")
    assert r.returncode == 0, r.stderr
    jid = r.stdout.splitlines()[0]
    assert r.stdout == '%s\n1) 1) "q"\n   2) "%s"\n   3) "over-tls"\n' % (jid, jid)

    r = cli("-p", str(tls_port), "--cacert", str(certs / "ca.pem"), "PING")
    assert r.returncode == 2 and "need --tls" in r.stderr


def test_cli_gives_up_on_a_handshake_that_never_ends(certs):
    # The kernel completes the TCP connect to a listener that never accepts;
    # the handshake then waits out the connect time-out, not forever.
    lease = PortLease()
    silent = socket.socket()
    # A leased port may still be in TIME_WAIT from its last user, which the
    # lease allows (servers bind with SO_REUSEADDR); so must this listener.
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        silent.bind(("127.0.0.1", lease.port))
        silent.listen(1)
        r = cli(*tls_args(certs, lease.port), "PING")
    finally:
        silent.close()
        lease.release()
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "127.0.0.1:%d: TLS handshake timed out\n" % lease.port


def test_benchmark_over_tls_completes_without_errors(tls_server, certs, tls_port):
    delta = ServerDelta(tls_server.client())
    r = run_benchmark(*tls_args(certs, tls_port), "-t", "ping,addjob", "-n", "3000", "-c", "4",
                      "-P", "8", "-q")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert sorted(quiet_lines(r.stdout)) == ["addjob", "ping_inline", "ping_mbulk"]
    # Replies larger than a TLS record, pipelined: the session reads ahead
    # of the parser, and what it holds must be used without the socket
    # turning readable again.
    r = run_benchmark(*tls_args(certs, tls_port), "-t", "getjob", "-n", "400", "-c", "2", "-P", "16",
                      "-d", "50000", "-q")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert sorted(quiet_lines(r.stdout)) == ["getjob"]
    sent, jobs_left = delta.stop()
    assert sent["ping"] == 6000 and sent["addjob"] == 3000 + 400 and sent["getjob"] == 400, sent
    assert jobs_left == 0

    r = run_benchmark(*tls_args(certs, tls_port, cert=None), "-t", "ping_mbulk", "-n", "100", "-c", "2", "-q")
    assert r.returncode == 1 and "TLS" in r.stderr, r.stderr


def test_client_library_pipelines_and_reconnects_over_tls(tls_server, certs, tls_port):
    proc = subprocess.Popen([str(driver_binary()), "tls", "127.0.0.1:%d" % tls_port, str(certs)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first == "restart\n", first + proc.stdout.read() + proc.stderr.read()
        tls_server.restart()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0 and out == "done\n", out + err

"""TLS for client connections: the TLS listener beside the plain one,
client certificates, handshakes that stall, certificate reload and start-up
errors. Certificates come from certs.py; Python's ssl module is the TLS
client."""

import shutil
import socket
import ssl
import time

import pytest

from certs import certs, client_hello, tls_client, tls_context, tls_directives, tls_port  # noqa: F401 (fixtures)
from tarnex_client import Client, ConnectionClosed, ReplyError, Status, wait_until

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


def peer_name(client):
    subject = dict(field[0] for field in client.sock.getpeercert()["subject"])
    return subject["commonName"]


def refused(certs, port, cert=None):
    """True when the server ends the session: at the handshake, or at the
    first request (with TLS 1.3 the client finishes before the server has
    checked its certificate)."""
    try:
        c = tls_client(certs, port, cert)
    except (ssl.SSLError, OSError):
        return True
    try:
        return c.call("PING", timeout=5) != "PONG"
    except (ssl.SSLError, ConnectionClosed, OSError):
        return True
    finally:
        c.close()


def test_plain_and_tls_clients_side_by_side(server, certs, tls_port):
    srv = server(**tls_directives(certs, tls_port, tls_auth_clients="no"))
    plain = srv.client()
    secure = tls_client(certs, tls_port)
    assert peer_name(secure) == "first"
    assert secure.sock.version() in ("TLSv1.2", "TLSv1.3")
    jid = secure.call("ADDJOB", "q", "over tls", "0")
    assert isinstance(jid, Status)
    assert plain.call("GETJOB", "FROM", "q") == [[b"q", jid.encode(), b"over tls"]]
    # Requests pipelined in one write, one of them larger than the read
    # size: its tail and the requests after it are decrypted ahead of the
    # reads and must be served without a further readiness event.
    big = b"x" * 200000
    secure.send_raw(b"PING\r\n" + b"*2\r\n$4\r\nPING\r\n$%d\r\n%s\r\n" % (len(big), big) + b"PING\r\n" * 50)
    assert secure.read_replies(52) == ["PONG", big] + ["PONG"] * 50
    assert plain.call("CONFIG", "GET", "tls-port") == [b"tls-port", str(tls_port).encode()]
    assert "ready to accept TLS connections on port %d" % tls_port in srv.log_text()


def test_tls_only_with_plain_port_zero(server, certs, tls_port):
    srv = server("--port", "0", wait=False, **tls_directives(certs, tls_port, tls_auth_clients="no"))

    def answers():
        try:
            with tls_client(certs, tls_port, timeout=1) as c:
                return c.call("PING") == "PONG"
        except (OSError, ssl.SSLError, ConnectionClosed):
            return False

    wait_until(answers, timeout=10)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", srv.port), timeout=2).close()


@pytest.mark.parametrize("mode, without_cert, with_cert, foreign_cert", [
    ("yes", False, True, False),
    ("optional", True, True, False),
    ("no", True, True, True),
])
def test_client_certificates(server, certs, tls_port, mode, without_cert, with_cert, foreign_cert):
    srv = server(**tls_directives(certs, tls_port, tls_auth_clients=mode))
    assert refused(certs, tls_port) is not without_cert
    assert refused(certs, tls_port, cert="client") is not with_cert
    # A certificate from an authority the server does not trust counts only
    # where certificates are not asked for.
    assert refused(certs, tls_port, cert="stranger") is not foreign_cert
    # Refusals are the TLS layer's business: the plain port is unaffected.
    assert srv.call("PING") == "PONG"


def test_stalled_handshakes_block_nobody_and_time_out(server, certs, tls_port):
    srv = server(timeout=2, **tls_directives(certs, tls_port, tls_auth_clients="no"))
    silent = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
    halfway = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
    hello = client_hello()
    halfway.sendall(hello[: len(hello) // 2])
    # Both sit in their handshakes while others are served at once.
    wait_until(lambda: b"connected_clients:3\r\n" in srv.call("INFO", "clients"), timeout=10)
    with tls_client(certs, tls_port) as c:
        assert c.call("PING") == "PONG"
    assert srv.call("PING") == "PONG"
    # The client time-out closes stalled handshakes like idle clients.
    for sock in (silent, halfway):
        sock.settimeout(10)
        assert sock.recv(100) == b""
        sock.close()


def test_certificate_reload_with_config_set(server, certs, tls_port, tmp_path):
    cert, key = tmp_path / "server.pem", tmp_path / "server.key"
    shutil.copy(certs / "first.pem", cert)
    shutil.copy(certs / "first.key", key)
    srv = server(tls_port=tls_port, tls_cert_file=cert, tls_key_file=key, tls_auth_clients="no")
    admin = srv.client()
    before = tls_client(certs, tls_port)
    assert peer_name(before) == "first"
    # New files at the same paths take effect when the setting is given again.
    shutil.copy(certs / "second.pem", cert)
    shutil.copy(certs / "second.key", key)
    assert admin.call("CONFIG", "SET", "tls-cert-file", str(cert)) == Status("OK")
    with tls_client(certs, tls_port) as after:
        assert peer_name(after) == "second"
    # The connection made before the reload goes on with its session.
    assert before.call("PING") == "PONG"
    # A change whose context cannot be built is refused and changes nothing.
    reply = admin.call("CONFIG", "SET", "tls-cert-file", str(certs / "first.pem"))
    assert isinstance(reply, ReplyError)
    assert str(reply).startswith("ERR Unable to update the TLS configuration: The private key in")
    assert admin.call("CONFIG", "GET", "tls-cert-file") == [b"tls-cert-file", str(cert).encode()]
    with tls_client(certs, tls_port) as after:
        assert peer_name(after) == "second"
    # So is a certificate authority file that is not there.
    reply = admin.call("CONFIG", "SET", "tls-ca-cert-file", str(tmp_path / "missing.pem"))
    assert str(reply).startswith("ERR Unable to update the TLS configuration: Unable to load the CA")


def test_startup_errors_name_the_fault(server, certs, tls_port):
    cases = [
        ({"tls_key_file": certs / "second.key"},
         "Failed to configure TLS: The private key in '%s' does not match the certificate" % (certs / "second.key")),
        ({"tls_key_file": certs / "missing.key"},
         "Failed to configure TLS: Unable to load the private key from '%s'" % (certs / "missing.key")),
        ({"tls_cert_file": certs / "locked.pem", "tls_key_file": certs / "locked.key",
          "tls_key_file_pass": "wrong-pass"},
         "Failed to configure TLS: Unable to load the private key from '%s'" % (certs / "locked.key")),
        ({"tls_protocols": "SSLv3"}, "Failed to configure TLS: tls-protocols must name TLSv1.2, TLSv1.3 or both"),
        ({"tls_ca_cert_file": ""},
         "Failed to configure TLS: tls-auth-clients needs tls-ca-cert-file or tls-ca-cert-dir"),
    ]
    for extra, message in cases:
        srv = server(wait=False, **tls_directives(certs, tls_port, **extra))
        assert srv.wait_exit() == 1, extra
        assert message in srv.log_text(), (extra, srv.log_tail())
        assert "wrong-pass" not in srv.log_text().split("\n", 1)[1]


def test_key_passphrase_is_used_and_never_shown(server, certs, tls_port):
    srv = server(**tls_directives(certs, tls_port, name="locked", tls_key_file_pass="open-sesame",
                                  tls_auth_clients="no"))
    with tls_client(certs, tls_port) as c:
        assert peer_name(c) == "locked"
        assert c.call("CONFIG", "GET", "tls-key-file-pass") == [b"tls-key-file-pass", b"<redacted>"]
    assert "open-sesame" not in srv.log_text().split("\n", 1)[1]


def test_protocol_and_cipher_settings(server, certs, tls_port):
    srv = server(**tls_directives(certs, tls_port, tls_auth_clients="no", tls_protocols="TLSv1.2",
                                  tls_ciphers="ECDHE-RSA-AES128-GCM-SHA256"))
    with tls_client(certs, tls_port) as c:
        assert c.sock.version() == "TLSv1.2"
        assert c.sock.cipher()[0] == "ECDHE-RSA-AES128-GCM-SHA256"
    admin = srv.client()
    assert admin.call("CONFIG", "GET", "tls-protocols") == [b"tls-protocols", b"TLSv1.2"]
    assert admin.call("CONFIG", "SET", "tls-protocols", "TLSv1.3") == Status("OK")
    with tls_client(certs, tls_port) as c:
        assert c.sock.version() == "TLSv1.3"
    assert isinstance(admin.call("CONFIG", "SET", "tls-ciphers", "NO-SUCH-CIPHER"), ReplyError)
    assert admin.call("CONFIG", "GET", "tls-ciphers") == [b"tls-ciphers", b"ECDHE-RSA-AES128-GCM-SHA256"]


def test_key_kept_in_the_certificate_file_switches_with_one_setting(server, certs, tls_port, tmp_path):
    for name in ("first", "second"):
        (tmp_path / (name + ".pem")).write_bytes((certs / (name + ".pem")).read_bytes() +
                                                 (certs / (name + ".key")).read_bytes())
    srv = server(tls_port=tls_port, tls_cert_file=tmp_path / "first.pem", tls_auth_clients="no")
    with tls_client(certs, tls_port) as c:
        assert peer_name(c) == "first"
    assert srv.call("CONFIG", "SET", "tls-cert-file", str(tmp_path / "second.pem")) == Status("OK")
    with tls_client(certs, tls_port) as c:
        assert peer_name(c) == "second"


def test_reply_larger_than_the_socket_buffers_resumes(server, certs, tls_port):
    """A reply the socket cannot take at once leaves TLS writes unfinished;
    they resume when the socket drains, and others are served meanwhile."""
    srv = server(**tls_directives(certs, tls_port, tls_auth_clients="no"))
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", tls_port))
    slow = Client.from_socket(tls_context(certs).wrap_socket(raw))
    big = bytes(range(256)) * 8192
    slow.send_command("PING", big)
    with tls_client(certs, tls_port) as other:
        assert other.call("PING") == "PONG"
    wait_until(lambda: b" events=rw " in srv.call("CLIENT", "LIST"), timeout=10)
    assert slow.read_reply() == big
    assert slow.call("PING") == "PONG"


def test_config_rewrite_keeps_the_tls_settings(server, certs, tls_port):
    conf = ("tls-port %d\ntls-cert-file %s\ntls-key-file %s\ntls-ca-cert-file %s\n"
            % (tls_port, certs / "first.pem", certs / "first.key", certs / "ca.pem"))
    srv = server(config=conf)
    admin = srv.client()
    assert admin.call("CONFIG", "SET", "tls-auth-clients", "optional") == Status("OK")
    assert admin.call("CONFIG", "SET", "tls-protocols", "TLSv1.3") == Status("OK")
    assert admin.call("CONFIG", "REWRITE") == Status("OK")
    lines = (srv.dir / "tarnex.conf").read_text().splitlines()
    assert "tls-port %d" % tls_port in lines
    assert "tls-auth-clients optional" in lines
    assert 'tls-protocols "TLSv1.3"' in lines
    # The rewritten file starts the same server again.
    srv.restart()
    with tls_client(certs, tls_port) as c:
        assert c.sock.version() == "TLSv1.3"
        assert c.call("CONFIG", "GET", "tls-auth-clients") == [b"tls-auth-clients", b"optional"]

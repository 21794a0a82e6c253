"""Certificates for the TLS tests, made by the openssl command into a
temporary directory once per module, and the fixtures and helpers that
start TLS servers and connect to them with Python's ssl module.

Certificates in the `certs` directory: CAs "ca" and "otherca"; "first",
"second", "client", "node1".."node3" signed by "ca"; "stranger" signed by
"otherca"; "locked" signed by "ca" with a key under the passphrase
"open-sesame". Each NAME has NAME.pem and NAME.key. None of them names a
host; the `named_certs` fixture adds "named", signed by "ca" for the
subject alternative names 127.0.0.1 and tarnex.test."""

import socket
import ssl
import subprocess

import pytest

from conftest import PortLease
from tarnex_client import Client, wait_until


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
            "-days", "2", "-subj", "/CN=" + name, cwd=d)


def make_cert(d, name, ca, passphrase=None):
    """A key (encrypted with passphrase when given) and a certificate for
    CN=name signed by ca."""
    encrypt = ["-aes256", "-passout", "pass:" + passphrase] if passphrase else []
    passin = ["-passin", "pass:" + passphrase] if passphrase else []
    openssl("genrsa", *encrypt, "-out", name + ".key", "2048", cwd=d)
    openssl("req", "-new", "-key", name + ".key", *passin, "-out", name + ".csr", "-subj", "/CN=" + name, cwd=d)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", cwd=d)


def make_named_cert(d, name, ca, alt_names):
    """A key and a certificate signed by ca whose subject alternative names
    are alt_names ("IP:127.0.0.1", "DNS:host"), for clients that check them."""
    (d / (name + ".ext")).write_text("subjectAltName = %s\n" % ", ".join(alt_names))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name, cwd=d)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
            "-extfile", name + ".ext", "-out", name + ".pem", "-days", "2", cwd=d)


@pytest.fixture(scope="module")
def named_certs(certs):
    make_named_cert(certs, "named", "ca", ["IP:127.0.0.1", "DNS:tarnex.test"])
    return certs


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    make_ca(d, "ca")
    make_ca(d, "otherca")
    make_cert(d, "first", "ca")
    make_cert(d, "second", "ca")
    make_cert(d, "client", "ca")
    for n in ("node1", "node2", "node3"):
        make_cert(d, n, "ca")
    make_cert(d, "stranger", "otherca")
    make_cert(d, "locked", "ca", passphrase="open-sesame")
    return d


@pytest.fixture
def tls_port():
    lease = PortLease()
    yield lease.port
    lease.release()


@pytest.fixture
def tls_nodes(server, named_certs):
    """tls_nodes(n, cert="named", **directives): n servers, each with a TLS
    port (srv.tls_port, leased) beside its plain one, joined into a cluster
    when n > 1 (CLUSTER MEET to the first, then every node counting all n,
    none in handshake, and reaching the others). The test harness keeps
    talking to the plain ports."""
    leases = []

    def make(n, cert="named", **directives):
        nodes = []
        for _ in range(n):
            lease = PortLease()
            leases.append(lease)
            srv = server(**tls_directives(named_certs, lease.port, name=cert, **directives))
            srv.tls_port = lease.port
            nodes.append(srv)
        for srv in nodes[1:]:
            assert srv.call("CLUSTER", "MEET", nodes[0].host, str(nodes[0].port)) == "OK"
        joined = (b"cluster_known_nodes:%d\r\n" % n, b"cluster_reachable_nodes:%d\r\n" % (n - 1),
                  b"cluster_size:%d\r\n" % n)
        wait_until(lambda: all(all(f in s.call("CLUSTER", "INFO") for f in joined) for s in nodes), 30)
        return nodes

    yield make
    for lease in leases:
        lease.release()


def tls_directives(certs, port, name="first", **extra):
    d = {"tls_port": port, "tls_cert_file": certs / (name + ".pem"), "tls_key_file": certs / (name + ".key"),
         "tls_ca_cert_file": certs / "ca.pem"}
    d.update(extra)
    return d


def tls_context(certs, cert=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(certs / "ca.pem")
    if cert is not None:
        ctx.load_cert_chain(certs / (cert + ".pem"), certs / (cert + ".key"))
    return ctx


def tls_client(certs, port, cert=None, timeout=10.0):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock = tls_context(certs, cert).wrap_socket(raw)
    return Client.from_socket(sock, timeout=timeout)


def client_hello():
    """The first flight of a TLS client, without a server."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="x")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()

"""Certificates for the TLS tests, made by the openssl command into a
temporary directory once per module, and the fixtures and helpers that
start TLS servers and connect to them with Python's ssl module.

Certificates in the `certs` directory: CAs "ca" and "otherca"; "first",
"second", "client", "node1".."node3" signed by "ca"; "stranger" signed by
"otherca"; "locked" signed by "ca" with a key under the passphrase
"open-sesame". Each NAME has NAME.pem and NAME.key."""

import socket
import ssl
import subprocess

import pytest

from conftest import PortLease
from tarnex_client import Client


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

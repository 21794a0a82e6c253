"""The sample configuration file at the top of the tree: it is what the
server's directive table generates, and a server started with it runs with
the defaults."""

import subprocess

from conftest import REPO_ROOT, server_binary

SAMPLE = REPO_ROOT / "tarnex.conf"


def config_get_all(srv):
    reply = srv.client().check("CONFIG", "GET", "*")
    return dict(zip(reply[0::2], reply[1::2]))


def test_committed_sample_is_what_the_table_generates():
    r = subprocess.run([str(server_binary()), "--sample-config"], capture_output=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == SAMPLE.read_bytes(), (
        "tarnex.conf differs from the directive table: regenerate it with "
        "build/tarnex-server --sample-config > tarnex.conf")


def test_server_started_with_the_sample_has_the_defaults(server):
    with_sample = server(config=SAMPLE.read_text())
    without = server()
    got = config_get_all(with_sample)
    want = config_get_all(without)
    # Each server has its own port and directory.
    for name in (b"port", b"dir"):
        got.pop(name)
        want.pop(name)
    assert got == want
    assert got[b"protected-mode"] == b"yes"
    assert got[b"maxmemory"] == b"1073741824"

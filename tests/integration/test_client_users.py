"""The three clients log in as a named user (AUTH username password) on a
real server: the user's rights hold on every call, a denied one is the
clients' typed permission error, a wrong password their authentication
error, and a reconnect logs in as the same user again."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tarnex_client import ReplyError, Status, wait_until
from test_client_library import run_driver

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "clients" / "python"))

import tarnex  # noqa: E402

USERS = """user producer password p-secret groups produce,inspect queues orders.*
user root password r-secret groups all
"""

NODE_CHECK = r"""
import { AuthenticationError, Client, PermissionDeniedError } from 'tarnex';

const [node] = process.argv.slice(2);
const client = new Client([node], { username: 'producer', password: 'p-secret' });
const out = { whoami: String(await client.call('USER', 'WHOAMI')) };
out.added = (await client.addJob('orders.new', 'o-1')).startsWith('T-');
try {
  await client.addJob('payroll', 'p-1');
  out.denied = 'added';
} catch (err) {
  out.denied = err instanceof PermissionDeniedError ? 'PermissionDeniedError' : String(err);
}
client.close();
const wrong = new Client([node], { username: 'producer', password: 'nope', retries: 0 });
try {
  await wrong.qlen('orders.new');
  out.wrong = 'accepted';
} catch (err) {
  out.wrong = err instanceof AuthenticationError ? 'AuthenticationError' : String(err);
}
wrong.close();
console.log(JSON.stringify(out));
"""


@pytest.fixture
def users_server(server):
    srv = server(config=USERS, wait=False)
    # Before a login PING may be refused; any answer means it serves.
    wait_until(lambda: answers(srv), 10, message="the server with users did not answer")
    return srv


def answers(srv):
    try:
        reply = srv.client().call("PING")
    except OSError:
        return False
    return reply == Status("PONG") or reply == ReplyError("NOAUTH Authentication required.")


def address(srv):
    return "%s:%d" % (srv.host, srv.port)


def test_python_logs_in_as_a_user(users_server):
    srv = users_server
    client = tarnex.Client([address(srv)], username="producer", password="p-secret")
    assert client.call("USER", "WHOAMI") == b"producer"
    client.add_job("orders.new", "o-1")
    with pytest.raises(tarnex.PermissionDeniedError, match="payroll"):
        client.add_job("payroll", "p-1")
    # A lost connection logs in again as the same user, not as the default.
    admin = tarnex.Client([address(srv)], username="root", password="r-secret")
    admin.call("CLIENT", "KILL", "TYPE", "normal")
    assert client.call("USER", "WHOAMI") == b"producer"
    assert client.qlen("orders.new") == 1
    with pytest.raises(tarnex.AuthenticationError):
        tarnex.Client([address(srv)], username="producer", password="nope", retries=0).qlen("orders.new")
    client.close()
    admin.close()


def test_node_logs_in_as_a_user(users_server, tmp_path):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("node is not installed")
    (tmp_path / "node_modules").mkdir()
    (tmp_path / "node_modules" / "tarnex").symlink_to(REPO_ROOT / "clients" / "node")
    (tmp_path / "check.mjs").write_text(NODE_CHECK)
    done = subprocess.run([node, "check.mjs", address(users_server)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().splitlines()[-1] == (
        '{"whoami":"producer","added":true,"denied":"PermissionDeniedError","wrong":"AuthenticationError"}')


def test_cpp_logs_in_as_a_user(users_server):
    r = run_driver("user", address(users_server), "producer", "p-secret")
    assert r.returncode == 0 and "FAIL" not in r.stdout, r.stdout + r.stderr

"""tarnex-cli against real servers: replies printed by type, --raw and
--json, standard-input mode, repetition, passwords, --cluster fail-over,
help from the command table (and docs/commands.md generated from it), and
the interactive mode in a terminal under tmux."""

import json
import os
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import REPO_ROOT, server_binary
from tarnex_client import Status


def binary(name):
    beside = server_binary().parent / name
    return beside if beside.exists() else REPO_ROOT / "build" / name


CLI = binary("tarnex-cli")


def cli(srv, *args, stdin=None, env=None, port=True):
    cmd = [str(CLI)] + (["-p", str(srv.port)] if port else []) + list(args)
    full_env = dict(os.environ, **(env or {}))
    full_env.pop("TARNEX_PASSWORD", None) if not env or "TARNEX_PASSWORD" not in env else None
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=30, env=full_env)


def add_job(c, queue, body):
    reply = c.call("ADDJOB", queue, body, "0")
    return reply.decode() if isinstance(reply, bytes) else str(reply)


def test_replies_print_by_type(server):
    srv = server()
    c = srv.client()
    jid = add_job(c, "q", "hello")
    cases = [
        (["PING"], 0, "PONG\n"),
        (["QLEN", "q"], 0, "(integer) 1\n"),
        (["QPEEK", "empty", "1"], 0, "(empty array)\n"),
        (["SHOW", "T-00000000-AAAAAAAAAAAAAAAAAAAAAAAA-0000"], 0, "(nil)\n"),
        (["SHOW", "nope"], 1, "(error) BADID Invalid Job ID format.\n"),
        (["PING", "a \"b\"\n"], 0, '"a \\"b\\"\\n"\n'),
        (["GETJOB", "COUNT", "1", "WITHCOUNTERS", "FROM", "q"], 0,
         '1) 1) "q"\n   2) "%s"\n   3) "hello"\n   4) "nacks"\n   5) (integer) 0\n'
         '   6) "additional-deliveries"\n   7) (integer) 0\n' % jid),
        (["GETJOB", "NOHANG", "FROM", "q"], 0, "(nil)\n"),
    ]
    for args, code, out in cases:
        r = cli(srv, *args)
        assert (r.returncode, r.stdout) == (code, out), args


def test_unix_socket(server):
    srv = server(unixsocket=True)
    r = cli(srv, "-s", srv.unixsocket, "QLEN", "nothing", port=False)
    assert (r.returncode, r.stdout) == (0, "(integer) 0\n")


def test_unreachable_server_is_one_line_and_exit_1():
    r = subprocess.run([str(CLI), "-p", "1", "PING"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "Could not connect to 127.0.0.1:1: Connection refused\n"


def test_raw_and_json_output(server):
    srv = server()
    c = srv.client()
    jid = add_job(c, "q", "hi")
    r = cli(srv, "--raw", "QPEEK", "q", "1")
    assert (r.returncode, r.stdout) == (0, "q\n%s\nhi\n" % jid)
    r = cli(srv, "--json", "QPEEK", "q", "1")
    assert json.loads(r.stdout) == [["q", jid, "hi"]]
    r = cli(srv, "--json", "QLEN", "q")
    assert json.loads(r.stdout) == 1
    r = cli(srv, "--json", "SHOW", "nope")
    assert r.returncode == 1 and json.loads(r.stdout) == {"error": "BADID Invalid Job ID format."}
    # Raw errors go to standard error, so a script's output stays clean.
    r = cli(srv, "--raw", "SHOW", "nope")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "BADID Invalid Job ID format.\n")


def test_json_is_valid_for_any_body_and_maps_are_objects(server):
    srv = server()
    c = srv.client()
    jid = str(c.call("ADDJOB", "jq", b"a\xffb\x00", "0"))
    text = str(c.call("ADDJOB", "jq", "caf\u00e9", "0"))

    def js(*args):
        r = cli(srv, "--json", *args)
        assert r.returncode == 0, r
        return json.loads(r.stdout)

    # Bytes that are not UTF-8 come as base64; UTF-8 text as a string.
    assert js("QPEEK", "jq", "2") == [["jq", jid, {"base64": "Yf9iAA=="}], ["jq", text, "caf\u00e9"]]
    assert js("QSTAT", "jq")["len"] == 2
    show = js("SHOW", jid)
    assert (show["id"], show["queue"], show["body"]) == (jid, "jq", {"base64": "Yf9iAA=="})
    assert js("CONFIG", "GET", "maxmemory") == {"maxmemory": "1073741824"}
    info = js("INFO")
    assert isinstance(info["used_memory"], int) and info["tcp_port"] == srv.port
    assert js("CLUSTER", "INFO")["cluster_state"] == "ok"
    cursor, jobs = js("JSCAN", "REPLY", "ALL")
    assert cursor == "0" and sorted(j["id"] for j in jobs) == sorted([jid, text])


def test_text_replies_and_option_parsing(server):
    srv = server()
    # A pipe keeps the one-line typed form; --raw prints the text as it is.
    assert cli(srv, "INFO", "server").stdout.startswith('"# Server\\r\\n')
    raw = cli(srv, "--raw", "INFO", "server").stdout
    assert "\ntcp_port:%d\n" % srv.port in raw
    # Options end at the command, whose own words may start with '-'.
    assert cli(srv, "PING", "-x").stdout == '"-x"\n'
    cases = [
        (["--nosuch", "PING"], "unknown option --nosuch"),
        (["-p"], "option -p needs a value"),
        (["-p", "0", "PING"], "invalid value for -p: 0 (expected 1 to 65535)"),
        (["-r", "0", "PING"], "invalid value for -r: 0"),
        (["--cacert", "x", "PING"], "need --tls"),
    ]
    for args, message in cases:
        r = cli(srv, *args, port=False)
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)


def test_commands_from_standard_input(server):
    srv = server()
    r = cli(srv, stdin='ADDJOB q "two words" 0\nQLEN q\n\n  PING  \'single \\n\'\nQLEN "q\nquit\nPING\n')
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"T-\w{8}-\S{24}-\w{4}", lines[0]), lines
    assert lines[1:] == ["(integer) 1", '"single \\\\n"']
    assert "unbalanced quotes" in r.stderr
    assert r.returncode == 1
    assert srv.client().call("QPEEK", "q", "1")[0][2] == b"two words"


def test_repeat_runs_the_command_count_times(server):
    srv = server()
    r = cli(srv, "-r", "3", "-i", "0.05", "ADDJOB", "rq", "x", "0")
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 3
    assert srv.client().call("QLEN", "rq") == 3


def test_password_from_the_option_or_the_environment_never_shown(server):
    srv = server()
    assert srv.call("CONFIG", "SET", "requirepass", "pw-secret") == Status("OK")
    r = cli(srv, "QLEN", "q")
    assert r.returncode == 1 and "NOAUTH" in r.stdout
    assert cli(srv, "-a", "pw-secret", "QLEN", "q").stdout == "(integer) 0\n"
    assert cli(srv, "QLEN", "q", env={"TARNEX_PASSWORD": "pw-secret"}).stdout == "(integer) 0\n"
    bad = cli(srv, "-a", "wrong-one", "QLEN", "q")
    assert bad.returncode == 1 and "AUTH refused" in bad.stderr
    assert "wrong-one" not in bad.stdout + bad.stderr


def test_login_as_a_named_user(server):
    srv = server(requirepass="admin-pw")
    admin = srv.client()
    assert admin.call("AUTH", "admin-pw") == Status("OK")
    assert admin.call("USER", "SET", "worker", "password", "w-pw", "groups", "consume,inspect",
                      "queues", "jobs.*") == Status("OK")
    me = cli(srv, "--user", "worker", "-a", "w-pw", "USER", "WHOAMI")
    assert (me.returncode, me.stdout) == (0, '"worker"\n')
    assert cli(srv, "--user", "worker", "-a", "w-pw", "QLEN", "jobs.mail").stdout == "(integer) 0\n"
    denied = cli(srv, "--user", "worker", "-a", "w-pw", "ADDJOB", "jobs.mail", "x", "0")
    assert denied.returncode == 1 and denied.stdout.startswith("(error) NOPERM")
    r = cli(srv, "--user", "worker", "QLEN", "q")
    assert r.returncode == 2 and "--user needs a password" in r.stderr


def test_cluster_mode_moves_to_another_node(cluster):
    nodes = cluster(2)
    proc = subprocess.Popen([str(CLI), "--cluster", "--raw", "-p", str(nodes[0].port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()

    def port_seen(port, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "tcp_port:%d\n" % port in lines or "tcp_port:%d\r\n" % port in lines:
                return True
            time.sleep(0.05)
        return False

    try:
        proc.stdin.write("INFO server\n")
        proc.stdin.flush()
        assert port_seen(nodes[0].port), lines
        nodes[0].kill9()
        # The first command after the kill finds the connection gone; the
        # next one goes to the node HELLO named.
        proc.stdin.write("PING\nINFO server\n")
        proc.stdin.flush()
        assert port_seen(nodes[1].port), lines
    finally:
        proc.stdin.close()
        proc.wait(10)


def test_help_lists_every_server_command_and_docs_match_the_table(server):
    srv = server()
    names = {entry[0].decode().upper() for entry in srv.client().call("COMMAND")}
    r = cli(srv, "help", port=False)
    listed = set()
    for line in r.stdout.splitlines():
        if line.startswith("@"):
            listed |= set(line.split(":", 1)[1].split())
    assert listed == names
    r = cli(srv, "help", "addjob", port=False)
    assert "ADDJOB queue body timeout [REPLICATE count]" in r.stdout
    assert "NOREPL:" in r.stdout and "MAXLEN count:" in r.stdout
    assert cli(srv, "help", "@queues", port=False).stdout.split()[0] == "QLEN"
    assert cli(srv, "help", "NOSUCH", port=False).returncode == 1
    md = subprocess.run([str(CLI), "--commands-markdown"], capture_output=True, text=True).stdout
    assert (REPO_ROOT / "docs" / "commands.md").read_text() == md, \
        "docs/commands.md is stale: build/tarnex-cli --commands-markdown > docs/commands.md"


@pytest.mark.parametrize("prog", ["tarnex-cli", "tarnex-benchmark", "tarnex-client-bench"])
def test_help_and_version_of_every_client_program(prog):
    r = subprocess.run([str(binary(prog)), "--version"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"Tarnex %s v=\S+ sha=[0-9a-f]{8}:[01] malloc=\S+ bits=64 build=[0-9a-f]+\n"
                        % prog[len("tarnex-"):], r.stdout), r.stdout
    r = subprocess.run([str(binary(prog)), "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("Usage: %s " % prog)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_interactive_mode_in_a_terminal(server, tmp_path):
    srv = server()
    assert srv.call("CONFIG", "SET", "requirepass", "tmux-pw") == Status("OK")
    sock = str(tmp_path / "tmux.sock")
    home = tmp_path / "home"
    home.mkdir()

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, *args], capture_output=True, text=True, timeout=10)

    def screen():
        return tmux("capture-pane", "-p", "-t", "cli").stdout

    def wait_screen(pattern, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = screen()
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.05)
        pytest.fail("screen never showed %r:\n%s" % (pattern, screen()))

    env = "HOME=%s TERM=xterm" % home
    r = tmux("new-session", "-d", "-s", "cli", "-x", "120", "-y", "40",
             "env %s %s -p %d" % (env, CLI, srv.port))
    assert r.returncode == 0, r.stderr
    try:
        prompt = r"127\.0\.0\.1:%d>" % srv.port
        wait_screen(prompt)
        # AUTH alone asks for the password and does not show it.
        tmux("send-keys", "-t", "cli", "AUTH", "Enter")
        wait_screen(r"^password:")
        tmux("send-keys", "-t", "cli", "tmux-pw", "Enter")
        text = wait_screen(r"^OK$")
        assert "tmux-pw" not in text
        tmux("send-keys", "-t", "cli", "ADDJOB tq hello 0", "Enter")
        wait_screen(r"^T-\w{8}-")
        # Tab completes a command name.
        tmux("send-keys", "-t", "cli", "ql", "Tab")
        wait_screen(prompt + r" qlen ?$")
        tmux("send-keys", "-t", "cli", " tq", "Enter")
        wait_screen(r"^\(integer\) 1$")
        # History: the previous line comes back with the up arrow.
        tmux("send-keys", "-t", "cli", "Up", "Enter")
        text = wait_screen(r"\(integer\) 1\n.*\n\(integer\) 1")
        # Later words complete to the command's options.
        tmux("send-keys", "-t", "cli", "ADDJOB tq x 0 MAXL", "Tab")
        wait_screen(prompt + r" ADDJOB tq x 0 MAXLEN ?$")
        tmux("send-keys", "-t", "cli", "C-u", "clear", "Enter")
        # A text of several lines prints as its lines on a terminal.
        tmux("send-keys", "-t", "cli", "INFO server", "Enter")
        wait_screen(r"^tcp_port:%d$" % srv.port)
        # Ctrl-C cancels a blocking command and the prompt comes back.
        tmux("send-keys", "-t", "cli", "GETJOB FROM nothing-here", "Enter")
        admin = srv.client()
        assert admin.call("AUTH", "tmux-pw") == Status("OK")
        deadline = time.monotonic() + 10
        while b"blocked_clients:1\r\n" not in admin.call("INFO", "clients"):
            assert time.monotonic() < deadline, "GETJOB never blocked"
            time.sleep(0.05)
        tmux("send-keys", "-t", "cli", "C-c")
        wait_screen(r"^\^C\(interrupted\)\n%s ?$" % prompt)
        tmux("send-keys", "-t", "cli", "QLEN tq", "Enter")
        wait_screen(r"\(interrupted\)\n.*QLEN tq\n\(integer\) 1")
        # A secret set at run time stays out of the history.
        tmux("send-keys", "-t", "cli", "CONFIG SET requirepass tmux-pw", "Enter")
        wait_screen(r"CONFIG SET requirepass tmux-pw\nOK")
        # A first Ctrl-C at the prompt drops the line, a second one quits.
        tmux("send-keys", "-t", "cli", "QLEN dropped", "C-c")
        wait_screen(r"QLEN dropped\^C\n\(Ctrl-C again or quit to leave\)\n%s ?$" % prompt)
        tmux("send-keys", "-t", "cli", "C-c")
        deadline = time.monotonic() + 10
        while tmux("has-session", "-t", "cli").returncode == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        tmux("kill-server")
    # libedit's history file writes a space as \040.
    hist = (home / ".tarnex_history").read_text().replace("\\040", " ")
    assert "ADDJOB tq hello 0" in hist
    assert "tmux-pw" not in hist and "AUTH" not in hist and "requirepass" not in hist
    assert "QLEN dropped" not in hist

"""The examples of docs/clients.md run as written against a real server,
with only the address 127.0.0.1:7711 replaced by the test server's.

Each example is a fenced block preceded by an HTML comment
"<!-- example: LANGUAGE NAME -->". Blocks named "worker" run until SIGTERM:
the test starts one after the producer, waits until the queue is drained,
then stops it and expects a clean exit. C++ examples are compiled against
libtarnex (clients/cpp/) and the tarnex-client archive built beside the server,
with OpenSSL, which carries its TLS."""

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from certs import named_certs, certs, tls_nodes  # noqa: F401 (fixtures)
from tarnex_client import ReplyError, wait_until

REPO_ROOT = Path(__file__).resolve().parents[2]
DOC = REPO_ROOT / "docs" / "clients.md"
NODE = shutil.which("node") or shutil.which("nodejs")
EXAMPLE = re.compile(r"<!-- example: (\w+) ([^>]*?) -->\n```(\w+)\n(.*?)```", re.S)
RUNNERS = {"python": "python", "node": "js", "cpp": "cpp"}
SUFFIX = {"python": "py", "node": "mjs", "cpp": "cpp"}
CLIENT_HEADER = REPO_ROOT / "clients" / "cpp" / "tarnex" / "client.h"


def server_binary():
    return Path(os.environ.get("TARNEX_SERVER") or REPO_ROOT / "build" / "tarnex-server")


def cpp_builder(tmp_path):
    """A function from a C++ source to the command that runs it."""
    if not CLIENT_HEADER.exists():
        pytest.skip("libtarnex (clients/cpp/tarnex/client.h) is not in this tree")
    # The archive of this build, where clients/cpp builds it: a search of the
    # whole build tree would also find package stages and stale builds.
    archives = [p for p in [server_binary().resolve().parent / "clients" / "cpp" / "libtarnex-client.a"]
                if p.exists()]
    if not archives:
        pytest.fail("libtarnex-client.a is not built beside %s" % server_binary())
    base = ["g++", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-I", str(REPO_ROOT / "clients" / "cpp")]

    def build(path):
        exe = path.with_suffix("")
        cmd = base + [str(path), str(archives[0]), "-lssl", "-lcrypto", "-o", str(exe)]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            # The archive of a sanitizer build needs the sanitizer runtimes.
            again = subprocess.run(cmd + ["-fsanitize=address,undefined"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            assert again.returncode == 0, "%s does not build:\n%s" % (path.name, done.stdout.decode())
        return [str(exe)]

    return build


def examples():
    found = [(lang, name.strip(), fence, code) for lang, name, fence, code in EXAMPLE.findall(DOC.read_text())]
    return found


def example_file(name, default):
    """The file an example is to be saved in: "NAME in FILE" names it."""
    m = re.fullmatch(r"(.*?) in (\S+\.\w+)", name)
    return (m.group(1), m.group(2)) if m else (name, default)


def node_loads_esm_with_require():
    out = subprocess.run([NODE, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode()
    major, minor = (int(x) for x in out.strip().lstrip("v").split(".")[:2])
    return (major, minor) >= (22, 12) or (major == 20 and minor >= 19) or major >= 23


def test_every_example_has_a_runner():
    found = examples()
    assert found, "no examples found in %s" % DOC
    for lang, name, fence, _ in found:
        assert RUNNERS.get(lang) == fence, "example %r %r (```%s) has no runner here" % (lang, name, fence)
    assert {lang for lang, *_ in found} == set(RUNNERS)


def test_every_block_of_the_page_is_run():
    # Each fenced block carries the marker of the test that runs it:
    # "example" here, "install" in test_client_install and
    # test_client_packages, "tls" below.
    text = DOC.read_text()
    fences = re.findall(r"(?:^|\n)((?:<!-- [^>]* -->\n)?)```\w*\n.*?```", text, re.S)
    unmarked = [n for n, marker in enumerate(fences) if not re.match(r"<!-- (example|install|tls): ", marker)]
    assert fences and not unmarked, "blocks %s of %s are run by no test" % (unmarked, DOC)
    assert len(TLS_BLOCK.findall(text)) == len(tls_blocks()) == 6


def queue_drained(srv, queue):
    cursor, page = srv.call("JSCAN", "0", "BUSYLOOP", "QUEUE", queue)
    return page == []


@pytest.mark.parametrize("lang", sorted(RUNNERS))
def test_examples_run_as_written(server, tmp_path, lang):
    if lang == "node" and NODE is None:
        pytest.skip("node is not installed (scripts/deps.sh installs Debian's nodejs)")
    srv = server()
    address = "%s:%d" % (srv.host, srv.port)
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT / "clients" / "python"))
    build = cpp_builder(tmp_path) if lang == "cpp" else None
    if lang == "node":
        (tmp_path / "node_modules").mkdir()
        (tmp_path / "node_modules" / "tarnex").symlink_to(REPO_ROOT / "clients" / "node")
    # The clients can land before the server takes the new job options.
    probe = srv.call("ADDJOB", "probe", "x", "0", "PRIORITY", "5")
    limits = not isinstance(probe, ReplyError)
    if limits:
        srv.call("FASTACK", str(probe))
    ran = []
    for n, (example_lang, name, _, code) in enumerate(examples()):
        if example_lang != lang:
            continue
        code = code.replace("127.0.0.1:7711", address)
        name, filename = example_file(name, "example%d.%s" % (n, SUFFIX[lang]))
        if name == "commonjs" and not node_loads_esm_with_require():
            continue
        if name == "retry policy" and not limits:
            continue
        path = tmp_path / filename
        path.write_text(code)
        if lang == "cpp":
            cmd = build(path)
        else:
            cmd = [sys.executable, str(path)] if lang == "python" else [NODE, str(path)]
        if name == "worker":
            producer = next(c for l, nm, _, c in examples() if l == lang and example_file(nm, "")[0] == "producer")
            ppath = tmp_path / ("producer-again.%s" % ("py" if lang == "python" else "mjs"))
            ppath.write_text(producer.replace("127.0.0.1:7711", address))
            subprocess.run(cmd[:-1] + [str(ppath)], cwd=tmp_path, env=env, check=True, timeout=30,
                           stdout=subprocess.DEVNULL)
            assert not queue_drained(srv, "emails")
            proc = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: queue_drained(srv, "emails"), 20)
                proc.send_signal(signal.SIGTERM)
                out, _ = proc.communicate(timeout=20)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            assert proc.returncode == 0, out.decode(errors="replace")
            # Four threads print at once: lines may interleave.
            assert set(re.findall(rb"message (\d)", out)) == {b"%d" % i for i in range(10)}, out
        else:
            done = subprocess.run(cmd, cwd=tmp_path, env=env, timeout=60,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = done.stdout.decode(errors="replace")
            assert done.returncode == 0, "example %r failed:\n%s\n%s" % (name, code, out)
            if name == "producer":
                assert out.count("queued T-") == 10, out
            if name == "consumer":
                assert "sending message 0" in out and "sending message 9" in out, out
                assert queue_drained(srv, "emails")
            if name == "at-most-once":
                assert "got cpu=0.42" in out, out
            if name == "retry policy":
                # Three attempts, then the dead-letter queue, then back.
                assert re.search(r"^tried 3 times, then dead-lettered", out, re.M), out
                assert srv.call("QLEN", "emails-failed") == 0
                assert srv.call("QLEN", "emails") == 1
                jobs = srv.call("GETJOB", "NOHANG", "FROM", "emails")
                srv.call("ACKJOB", jobs[0][1])
            if name == "commonjs":
                assert re.search(r"^queued T-", out, re.M), out
        ran.append(name)
    assert ran[:2] == ["producer", "consumer"], ran
    assert "worker" in ran or lang == "cpp", ran


# --- the TLS recipes ------------------------------------------------------------
# Each TLS block is marked "<!-- tls: LANGUAGE NAME -->". They dial made-up
# hosts with certificates under /etc/tarnex: the test gives them TLS nodes on
# this host (whose certificates name 127.0.0.1 and tarnex.test, the name
# standing for the docs' host names) and the test certificates' directory.
# A block that only sets up a client gets one call appended that proves the
# connection; the address-map blocks continue the block before them, as they
# do on the page.

TLS_BLOCK = re.compile(r"<!-- tls: (\w+) ([\w-]+) -->\n```(\w+)\n(.*?)```", re.S)
DOC_HOSTS = ("queue.example.com", "queue.example.net")


def tls_blocks():
    return {(lang, name): code for lang, name, _, code in TLS_BLOCK.findall(DOC.read_text())}


def with_test_nodes(code, certs, nodes):
    code = code.replace("/etc/tarnex/", "%s/" % certs)
    for n, doc_host in enumerate(("10.0.0.5", "10.0.0.6")):
        srv = nodes[min(n, len(nodes) - 1)]
        code = code.replace("%s:7712" % doc_host, "127.0.0.1:%d" % srv.tls_port)
    # Plain and TLS ports "the same on every host": the first node's.
    code = code.replace("7711", str(nodes[0].port)).replace("7712", str(nodes[0].tls_port))
    for host in DOC_HOSTS:
        code = code.replace(host, "tarnex.test")
    return code


def run_program(cmd, cwd, env=None):
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, "%s failed:\n%s" % (cmd, out)
    return out


@pytest.fixture
def doc_tls_nodes(tls_nodes):
    # "optional": the recipes with a client certificate and the benchmark's
    # without one both reach it.
    return tls_nodes(2, tls_auth_clients="optional")


def test_tls_recipes_python(doc_tls_nodes, named_certs, tmp_path):
    blocks = tls_blocks()
    env = dict(os.environ, PYTHONPATH=str(REPO_ROOT / "clients" / "python"))
    client = with_test_nodes(blocks["python", "client"], named_certs, doc_tls_nodes)
    (tmp_path / "tls.py").write_text(client + "print(client.ping())\n")
    assert run_program([sys.executable, "tls.py"], tmp_path, env).strip() == "PONG"
    mapped = with_test_nodes(blocks["python", "address-map"], named_certs, doc_tls_nodes[:1])
    (tmp_path / "mapped.py").write_text(client + mapped + "print(client.ping())\n")
    assert run_program([sys.executable, "mapped.py"], tmp_path, env).strip() == "PONG"


def test_tls_recipes_node(doc_tls_nodes, named_certs, tmp_path):
    if NODE is None:
        pytest.skip("node is not installed")
    (tmp_path / "node_modules").mkdir()
    (tmp_path / "node_modules" / "tarnex").symlink_to(REPO_ROOT / "clients" / "node")
    blocks = tls_blocks()
    client = with_test_nodes(blocks["node", "client"], named_certs, doc_tls_nodes)
    (tmp_path / "tls.mjs").write_text(client + "console.log(await client.ping());\nclient.close();\n")
    assert run_program([NODE, "tls.mjs"], tmp_path).strip() == "PONG"
    # The second block continues the first one's imports.
    imports = "".join(line + "\n" for line in client.splitlines() if line.startswith("import "))
    mapped = with_test_nodes(blocks["node", "address-map"], named_certs, doc_tls_nodes[:1])
    (tmp_path / "mapped.mjs").write_text(imports + mapped + "console.log(await client.ping());\nclient.close();\n")
    assert run_program([NODE, "mapped.mjs"], tmp_path).strip() == "PONG"


def test_tls_recipes_cpp_and_programs(doc_tls_nodes, named_certs, tmp_path):
    blocks = tls_blocks()
    options = with_test_nodes(blocks["cpp", "options"], named_certs, doc_tls_nodes)
    body = "".join("    " + line + "\n" for line in options.splitlines())
    (tmp_path / "tls.cpp").write_text(
        "#include <tarnex/client.h>\n\nint main() {\n" + body
        + '    auto pong = client.call({"PING"});\n'
        + '    return pong && pong.value().str == "PONG" ? 0 : 1;\n}\n')
    run_program(cpp_builder(tmp_path)(tmp_path / "tls.cpp"), tmp_path)
    # The command-line programs, from the build beside the server, run in
    # the certificates' directory as the recipe's relative names expect.
    programs = with_test_nodes(blocks["sh", "programs"], named_certs, doc_tls_nodes)
    env = dict(os.environ, PATH="%s:%s" % (server_binary().resolve().parent, os.environ["PATH"]))
    out = run_program(["bash", "-euc", programs], named_certs, env)
    assert out.splitlines()[0] == "PONG", out
    assert "addjob" in out.lower(), out

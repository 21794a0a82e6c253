"""The Python and Node.js clients installed the way docs/clients.md says,
on this machine's Debian packages and without a package index or registry:
each install block runs as written in a shell whose home is a scratch
directory, from a copy of the clients (pip and npm write beside the sources),
and the docs' producer then runs with what was installed against a real
server."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from test_client_docs import DOC, NODE, example_file, examples, node_loads_esm_with_require

REPO_ROOT = Path(__file__).resolve().parents[2]
INSTALL_BLOCK = re.compile(r"<!-- install: (\w+) ([\w-]+) -->\n```sh\n(.*?)```", re.S)
APT_LINE = re.compile(r"^sudo apt-get install (.+)$")


def install_block(lang, name):
    for block_lang, block_name, code in INSTALL_BLOCK.findall(DOC.read_text()):
        if (block_lang, block_name) == (lang, name):
            return code
    pytest.fail("docs/clients.md has no install block %s %s" % (lang, name))


def listed_packages():
    names = set()
    for path in (REPO_ROOT / "scripts" / "packages").glob("*.txt"):
        for line in path.read_text().splitlines():
            names.update(line.split("#")[0].split())
    return names


def run_block(code, home, cwd):
    """Runs the block's lines in one shell; an apt-get line is checked, not
    run: its packages must be installed here and listed for new machines."""
    lines = []
    for line in code.strip().splitlines():
        apt = APT_LINE.match(line)
        if apt:
            for package in apt.group(1).split():
                assert package in listed_packages(), "%s is in no list of scripts/packages" % package
                if subprocess.run(["dpkg", "-s", package], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    pytest.skip("%s is not installed (make deps installs it)" % package)
            continue
        lines.append(line)
    # Only what a new user has: no pip or npm settings of this machine.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "VIRTUAL_ENV", "PIP_", "npm_", "NODE_"))}
    env.update(HOME=str(home), PATH="/usr/bin:/bin", PIP_CONFIG_FILE=os.devnull,
               npm_config_update_notifier="false", npm_config_fund="false", npm_config_audit="false")
    done = subprocess.run(["bash", "-euc", "\n".join(lines)], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
    return env, out


@pytest.fixture
def tree(tmp_path):
    """A copy of the clients as they are in the tree, without build leftovers."""
    top = tmp_path / "tree"
    for lang in ("python", "node"):
        shutil.copytree(REPO_ROOT / "clients" / lang, top / "clients" / lang,
                        ignore=shutil.ignore_patterns("__pycache__", "node_modules", "*.egg-info", "build", "*.tgz"))
    home = tmp_path / "home"
    home.mkdir()
    return top, home


def example_code(lang, wanted, address):
    for example_lang, name, _, code in examples():
        name, filename = example_file(name, "")
        if example_lang == lang and name == wanted:
            return filename, code.replace("127.0.0.1:7711", address)
    raise AssertionError("no %s example %s" % (lang, wanted))


def test_python_venv_install(server, tree):
    top, home = tree
    srv = server()
    env, out = run_block(install_block("python", "venv"), home, top)
    import_line = out.strip().splitlines()[-1]
    sys.path.insert(0, str(REPO_ROOT / "clients" / "python"))
    try:
        import tarnex
    finally:
        sys.path.pop(0)
    assert import_line == tarnex.__version__, out
    python = home / "tarnex-env" / "bin" / "python"
    # The installed copy is the one imported, and it carries the licence.
    check = subprocess.run([str(python), "-c", "import importlib.metadata as m, tarnex; "
                            "print(tarnex.__file__); print(m.metadata('tarnex')['License'])"],
                           cwd=home, env=env, stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
    assert check[0].startswith(str(home / "tarnex-env")), check
    assert check[1] == "MIT", check
    # The licence's text travels with every copy.
    shipped = list((home / "tarnex-env").rglob("tarnex-*.dist-info/LICENSE"))
    assert len(shipped) == 1 and shipped[0].read_text() == (REPO_ROOT / "LICENSE").read_text(), shipped
    _, code = example_code("python", "producer", "%s:%d" % (srv.host, srv.port))
    (home / "producer.py").write_text(code)
    done = subprocess.run([str(python), "producer.py"], cwd=home, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0, done.stdout.decode()
    assert done.stdout.decode().count("queued T-") == 10
    assert srv.call("QLEN", "emails") == 10


def test_node_pack_install(server, tree):
    if NODE is None or shutil.which("npm") is None:
        pytest.skip("node or npm is not installed")
    top, home = tree
    srv = server()
    env, out = run_block(install_block("node", "pack"), home, top)
    project = home / "producer"
    installed = project / "node_modules" / "tarnex"
    # Installed from the package file, not linked to the tree.
    assert installed.is_dir() and not installed.is_symlink()
    manifest = (installed / "package.json").read_text()
    assert '"license": "MIT"' in manifest
    assert (installed / "LICENSE").read_text() == (REPO_ROOT / "LICENSE").read_text()
    assert not (installed / "test").exists(), "the tests are shipped in the package"
    address = "%s:%d" % (srv.host, srv.port)
    runs = [example_code("node", "producer", address)]
    if node_loads_esm_with_require():
        runs.append(example_code("node", "commonjs", address))
    for filename, code in runs:
        (project / filename).write_text(code)
        done = subprocess.run([NODE, filename], cwd=project, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        assert done.returncode == 0, "%s: %s" % (filename, done.stdout.decode())
        assert "queued T-" in done.stdout.decode()
    assert srv.call("QLEN", "emails") == 10 + (len(runs) - 1)

"""The Debian package: built with packaging/make-deb.sh, installed with dpkg
into a scratch root, its programs answer --help and --version alike and have
man pages that render, its unit passes systemd's checks, and the server
started from it with the unit's own command line answers PING."""

import gzip
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "integration"))
from conftest import PortLease  # noqa: E402
from tarnex_client import Client, wait_until  # noqa: E402

VERSION_LINE = re.compile(
    r"^Tarnex (?P<program>[a-z-]+) v=\S+ sha=[0-9a-f]{8}:[01] malloc=\S+ bits=64 build=[0-9a-f]+\n$")


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    path = os.environ.get("TARNEX_DEB")
    if path:
        return Path(path)
    build = os.environ.get("TARNEX_DEB_BUILD_DIR") or str(tmp_path_factory.mktemp("deb-build"))
    env = dict(os.environ, JOBS=os.environ.get("JOBS", "8"))
    result = subprocess.run(["bash", str(REPO_ROOT / "packaging" / "make-deb.sh"), build],
                            capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    return Path(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    """A scratch root with the package installed by dpkg. Its dependencies
    are the host's libraries, which dpkg does not see in this root."""
    root = tmp_path_factory.mktemp("root")
    for d in ("updates", "info"):
        (root / "var/lib/dpkg" / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    result = subprocess.run(["dpkg", "--root=%s" % root, "--force-depends", "--force-script-chrootless",
                             "--log=/dev/null", "-i", str(deb)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return root


def programs(root):
    return sorted((root / "usr/bin").iterdir())


def test_dpkg_records_the_package_and_its_files(root):
    status = subprocess.run(["dpkg-query", "--root=%s" % root, "-W", "-f=${Status}", "tarnex"],
                            capture_output=True, text=True)
    assert status.stdout == "install ok installed"
    names = {p.name for p in programs(root)}
    assert {"tarnex-server", "tarnex-check-aof", "tarnex-benchmark"} <= names
    assert (root / "usr/lib/systemd/system/tarnex@.service").is_file()
    if (REPO_ROOT / "tarnex.conf").exists():
        assert (root / "etc/tarnex/tarnex.conf").read_bytes() == (REPO_ROOT / "tarnex.conf").read_bytes()
        conffiles = (root / "var/lib/dpkg/info/tarnex.conffiles").read_text()
        assert conffiles.split() == ["/etc/tarnex/tarnex.conf"]


def test_every_program_answers_version_and_help_alike(root):
    for prog in programs(root):
        version = subprocess.run([str(prog), "--version"], capture_output=True, text=True, timeout=10)
        assert version.returncode == 0, prog
        match = VERSION_LINE.match(version.stdout)
        assert match, (prog, version.stdout)
        assert "tarnex-" + match.group("program") == prog.name
        helped = subprocess.run([str(prog), "--help"], capture_output=True, text=True, timeout=10)
        # The server writes its usage on standard error with status 1.
        text = helped.stderr if prog.name == "tarnex-server" else helped.stdout
        assert helped.returncode == (1 if prog.name == "tarnex-server" else 0), prog
        assert re.match(r"Usage: (\./)?%s " % re.escape(prog.name), text), (prog, text)


def test_every_program_has_a_man_page_that_renders(root):
    for prog in programs(root):
        page = root / "usr/share/man/man1" / (prog.name + ".1.gz")
        assert page.is_file(), prog
        rendered = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, timeout=30,
                                  env=dict(os.environ, MANPAGER="cat", MANWIDTH="80", LC_ALL="C.UTF-8"))
        assert rendered.returncode == 0, rendered.stderr
        assert rendered.stderr == ""
        assert rendered.stdout.splitlines()[0].startswith(prog.name.upper() + "(1)")
        assert "NAME" in rendered.stdout and "SYNOPSIS" in rendered.stdout
        warnings = subprocess.run("zcat %s | groff -man -Tutf8 -ww -z" % shlex.quote(str(page)),
                                  shell=True, capture_output=True, text=True, timeout=30)
        assert warnings.stderr == "", warnings.stderr
        # Every long option the program's help names is described there.
        helped = subprocess.run([str(prog), "--help"], capture_output=True, text=True, timeout=10)
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*[a-z]", helped.stdout + helped.stderr))
        source = gzip.decompress(page.read_bytes()).decode().replace("\\-", "-")
        assert {o for o in options if o not in source} == set(), prog


def unit_text(root):
    return (root / "usr/lib/systemd/system/tarnex@.service").read_text()


def unit_setting(text, key):
    values = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]
    assert len(values) == 1, key
    return values[0]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_passes_systemd_verify(root, tmp_path):
    text = unit_text(root)
    assert unit_setting(text, "Type") == "forking"
    for key in ("NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp"):
        assert unit_setting(text, key) in ("yes", "strict"), key
    # Checked against the installed server: verify looks for the program.
    unit = tmp_path / "tarnex@7711.service"
    unit.write_text(text.replace("/usr/bin/", "%s/usr/bin/" % root))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert result.stderr == ""


def test_server_starts_from_the_package_with_the_units_command_line(root, tmp_path):
    """The unit's ExecStart, run as systemd would (forking, pid file), with
    its absolute paths moved under the scratch root and temporary directories."""
    lease = PortLease()
    port = lease.port
    text = unit_text(root).replace("%i", str(port))
    argv = shlex.split(unit_setting(text, "ExecStart"))
    pidfile = tmp_path / "run" / "tarnex.pid"
    logfile = tmp_path / "log" / str(port) / "tarnex.log"
    workdir = tmp_path / "lib" / str(port)
    for d in (pidfile.parent, logfile.parent, workdir):
        d.mkdir(parents=True)
    assert unit_setting(text, "PIDFile") == argv[argv.index("--pidfile") + 1]
    assert unit_setting(text, "WorkingDirectory") == "/var/lib/tarnex/%d" % port
    moved = {unit_setting(text, "PIDFile"): str(pidfile), argv[argv.index("--logfile") + 1]: str(logfile)}
    argv = [moved.get(a, a) for a in argv]
    argv[0] = str(root) + argv[0]
    conf = root / argv[1].lstrip("/")
    if not conf.exists():
        # The tree has no sample configuration yet: an empty one stands in.
        conf.parent.mkdir(parents=True, exist_ok=True)
        conf.write_text("")
    argv[1] = str(conf)
    argv += ["--bind", "127.0.0.1"]
    pid = None
    try:
        started = subprocess.run(argv, cwd=workdir, capture_output=True, text=True, timeout=30)
        assert started.returncode == 0, started
        wait_until(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), 10)
        pid = int(pidfile.read_text())
        # The pid file is written once the listeners are open.
        assert Client(port=port).call("PING") == "PONG"
        assert "The server is now ready to accept connections on port %d" % port in logfile.read_text()
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not _alive(pid), 10)
        pid = None
        assert not pidfile.exists()
    finally:
        if pid is not None and _alive(pid):
            os.kill(pid, signal.SIGKILL)
        lease.release()


def test_installed_server_names_the_installed_repair_tool(root, tmp_path):
    aof = tmp_path / "tarnex.aof"
    aof.write_bytes(b"*1\r\n$4\r\nPING\r\n")
    lease = PortLease()
    try:
        result = subprocess.run([str(root / "usr/bin/tarnex-server"), "--port", str(lease.port), "--bind",
                                 "127.0.0.1", "--appendonly", "yes"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=30)
    finally:
        lease.release()
    assert result.returncode == 1
    assert ("Bad file format reading the append only file: make a backup of your AOF file, then use "
            "/usr/bin/tarnex-check-aof --fix <filename>") in result.stdout
    checked = subprocess.run([str(root / "usr/bin/tarnex-check-aof"), str(aof)],
                             capture_output=True, text=True, timeout=30)
    assert checked.returncode == 1
    assert "first bad byte at offset 0: not a LOADJOB or DELJOB record" in checked.stdout


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes; the server is not our child anyway.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False

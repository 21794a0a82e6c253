"""The Debian packages: built with packaging/make-deb.sh (debhelper, checked
by lintian), installed with dpkg into a scratch root; their programs answer
--help and --version alike and have man pages that render, the unit passes
systemd's checks, and nodes started as the unit starts them (its helper, its
command line, its user) say when they are ready and can rewrite their own
configuration files, so the cluster-secret rotation of the README works."""

import gzip
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
def debs(deb):
    return sorted(deb.parent.glob("*.deb"))


@pytest.fixture(scope="module")
def root(debs):
    """A scratch root with the packages installed by dpkg. Their dependencies
    are the host's libraries, which dpkg does not see in this root. It is
    outside pytest's private directory so that the service user can reach
    the programs in it."""
    root = Path(tempfile.mkdtemp(prefix="tarnex-deb-root."))
    root.chmod(0o755)
    for d in ("updates", "info"):
        (root / "var/lib/dpkg" / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    installed = [d for d in debs if "-dbgsym_" not in d.name]
    result = subprocess.run(["dpkg", "--root=%s" % root, "--force-depends", "--force-script-chrootless",
                             "--log=/dev/null", "-i"] + [str(d) for d in installed],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    yield root
    shutil.rmtree(root, ignore_errors=True)


def programs(root):
    return sorted((root / "usr/bin").iterdir())


PROGRAMS = {"tarnex-server", "tarnex-cli", "tarnex-dashboard", "tarnex-check-aof", "tarnex-benchmark"}


def test_dpkg_records_the_packages_and_their_files(root):
    status = subprocess.run(["dpkg-query", "--root=%s" % root, "-W", "-f=${Package} ${Status}\n"],
                            capture_output=True, text=True)
    assert {"%s install ok installed" % p for p in ("tarnex", "python3-tarnex", "libtarnex-dev")} <= \
        set(status.stdout.splitlines())
    assert {p.name for p in programs(root)} == PROGRAMS
    # The description names every program.
    description = subprocess.run(["dpkg-query", "--root=%s" % root, "-W", "-f=${Description}", "tarnex"],
                                 capture_output=True, text=True).stdout
    assert {p for p in PROGRAMS if p not in description} == set()
    assert (root / "lib/systemd/system/tarnex@.service").is_file()
    assert (root / "usr/lib/sysusers.d/tarnex.conf").read_text().splitlines()[-1].startswith("u tarnex ")
    assert (root / "etc/tarnex/tarnex.conf").read_bytes() == (REPO_ROOT / "tarnex.conf").read_bytes()
    conffiles = (root / "var/lib/dpkg/info/tarnex.conffiles").read_text()
    assert conffiles.split() == ["/etc/tarnex/tarnex.conf"]


def test_every_package_carries_the_licences(root):
    mit = (REPO_ROOT / "LICENSE").read_text().split("\n\n", 2)[2].split()
    for package in ("tarnex", "python3-tarnex", "libtarnex-dev"):
        text = (root / "usr/share/doc" / package / "copyright").read_text()
        assert text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        assert "Copyright: 2027 The tarnex developers\nLicense: Expat" in text
        # What the dashboard embeds: the chart library and the two header-only libraries.
        for name in ("Leon Sorokin", "Yuji Hirose", "Niels Lohmann"):
            assert name in text, (package, name)
        body = text.split("\nLicense: Expat\n")[-1]
        assert [w for w in body.split() if w != "."] == mit


def test_cpp_client_package_builds_the_docs_producer(root, tmp_path):
    """libtarnex-dev alone (header, library, pkg-config file) builds and runs
    the producer of docs/clients.md with the command the docs give."""
    from test_client_install import install_blocks, producer_source
    lease = PortLease()
    proc = subprocess.Popen([str(root / "usr/bin/tarnex-server"), "--port", str(lease.port), "--bind", "127.0.0.1"],
                            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: _pings(lease.port), 10)
        (tmp_path / "producer.cpp").write_text(producer_source("127.0.0.1:%d" % lease.port))
        _, command = install_blocks()["pkg-config"]
        pc = next(root.glob("usr/lib/*/pkgconfig/tarnex.pc"))
        built = subprocess.run(["bash", "-ec", command.strip()], cwd=tmp_path, capture_output=True, text=True,
                               env=dict(os.environ, PKG_CONFIG_PATH=str(pc.parent)), timeout=300)
        assert built.returncode == 0, built.stderr
        ran = subprocess.run([str(tmp_path / "producer")], capture_output=True, text=True, timeout=60)
        assert ran.returncode == 0, ran.stderr
        assert Client(port=lease.port).call("QLEN", "emails") == 10
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        lease.release()


def _pings(port):
    try:
        return Client(port=port).call("PING") == "PONG"
    except OSError:
        return False


def test_python_client_package_imports_with_the_system_python(root):
    result = subprocess.run(["/usr/bin/python3", "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                             "import tarnex; print(tarnex.__file__)",
                             str(root / "usr/lib/python3/dist-packages")],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(str(root / "usr/lib/python3/dist-packages/tarnex/"))


def test_make_deb_installs_every_build_dependency():
    """make deb installs run.txt and deb.txt; the control file's
    Build-Depends must all be there, or a new machine cannot build."""
    control = (REPO_ROOT / "packaging/debian/control").read_text()
    field = re.search(r"^Build-Depends:(.*?)^\S", control, re.M | re.S).group(1)
    wanted = {re.sub(r"\s*\(.*\)", "", d).strip() for d in field.split(",") if d.strip()}
    wanted = {"debhelper" if d == "debhelper-compat" else d for d in wanted}
    listed = set()
    for name in ("run.txt", "deb.txt"):
        for line in (REPO_ROOT / "scripts/packages" / name).read_text().splitlines():
            words = line.split("#")[0].split()
            if words:
                listed.add(words[0])
    assert wanted - listed == set()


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
    return (root / "lib/systemd/system/tarnex@.service").read_text()


def unit_setting(text, key):
    values = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]
    assert len(values) == 1, key
    return values[0]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_passes_systemd_verify(root, tmp_path):
    text = unit_text(root)
    assert unit_setting(text, "Type") == "notify"
    for key in ("NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp"):
        assert unit_setting(text, key) in ("yes", "strict"), key
    # The one file outside its directories the node may write is its own configuration.
    conf = shlex.split(unit_setting(text, "ExecStart"))[1]
    assert conf == "/etc/tarnex/%i.conf"
    assert unit_setting(text, "ReadWritePaths") == conf
    # Checked against the installed programs: verify looks for them.
    unit = tmp_path / "tarnex@7711.service"
    unit.write_text(text.replace("/usr/bin/", "%s/usr/bin/" % root).replace("/usr/lib/tarnex/", "%s/usr/lib/tarnex/" % root))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert result.stderr == ""


SERVICE_USER = "nobody"


class UnitNode:
    """A node started as tarnex@PORT.service starts it: the unit's helper as
    root, then its ExecStart as an unprivileged user, in its working
    directory, with a notification socket. Absolute paths are moved under
    the scratch root (configuration) and a scratch directory (state, log);
    the user is nobody, as the package's user exists only in the root."""

    def __init__(self, root, base, lease):
        self.root = root
        self.lease = lease
        self.port = lease.port
        text = unit_text(root).replace("%i", str(self.port))
        self.pre = shlex.split(unit_setting(text, "ExecStartPre").lstrip("+"))
        self.argv = shlex.split(unit_setting(text, "ExecStart"))
        assert unit_setting(text, "User") == "tarnex" == self.pre[-1]
        self.workdir = base / "lib" / str(self.port)
        self.logfile = base / "log" / str(self.port) / "tarnex.log"
        assert unit_setting(text, "WorkingDirectory") == "/var/lib/tarnex/%d" % self.port
        for d in (self.workdir, self.logfile.parent):
            d.mkdir(parents=True)
            shutil.chown(d, SERVICE_USER)
        self.conf = root / self.argv[1].lstrip("/")
        self.proc = None

    def prepare(self):
        pre = [str(self.root) + self.pre[0]] + self.pre[1:-1] + [SERVICE_USER]
        result = subprocess.run(pre, env=dict(os.environ, TARNEX_ROOT=str(self.root)),
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        # Only the directory of the shared file moves.
        text = self.conf.read_text()
        self.conf.write_text(text.replace("include /etc/tarnex/", "include %s/etc/tarnex/" % self.root))

    def start(self):
        self.prepare()
        argv = [str(self.root) + self.argv[0], str(self.conf)] + self.argv[2:]
        argv[argv.index("--logfile") + 1] = str(self.logfile)
        argv += ["--bind", "127.0.0.1"]
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = "tarnex-package-test-%d-%d" % (os.getpid(), self.port)
        notify.bind("\0" + name)
        notify.settimeout(30)
        try:
            self.proc = subprocess.Popen(["setpriv", "--reuid", SERVICE_USER, "--regid", "nogroup",
                                          "--clear-groups", "--"] + argv,
                                         cwd=self.workdir, env=dict(os.environ, NOTIFY_SOCKET="@" + name),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            assert notify.recv(4096).split(b"\n")[0] == b"READY=1", self.logfile.read_text()
        finally:
            notify.close()

    def call(self, *args):
        return Client(port=self.port).call(*args)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            assert self.proc.wait(timeout=30) == 0
        self.proc = None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def unit_nodes(root):
    base = Path(tempfile.mkdtemp(prefix="tarnex-deb-state."))
    base.chmod(0o755)
    nodes = []

    def make():
        node = UnitNode(root, base, PortLease())
        nodes.append(node)
        return node
    yield make
    for node in nodes:
        node.kill()
        node.lease.release()
        node.conf.unlink(missing_ok=True)
    shutil.rmtree(base, ignore_errors=True)


def test_node_of_the_unit_is_ready_and_rewrites_only_its_own_file(root, unit_nodes):
    shared = (root / "etc/tarnex/tarnex.conf").read_bytes()
    node = unit_nodes()
    node.start()
    assert node.call("PING") == "PONG"
    st = node.conf.stat()
    assert (st.st_mode & 0o777, st.st_uid) == (0o600, 65534)
    assert node.call("CONFIG", "SET", "maxmemory", "300mb") == "OK"
    assert node.call("CONFIG", "REWRITE") == "OK"
    node.stop()
    # The next start keeps the file the node wrote, and the node its setting.
    node.start()
    assert node.call("CONFIG", "GET", "maxmemory") == [b"maxmemory", b"%d" % (300 * 1024 * 1024)]
    text = node.conf.read_text()
    assert text.index("include ") < text.index("maxmemory 300mb")
    assert (root / "etc/tarnex/tarnex.conf").read_bytes() == shared
    node.stop()


def test_secret_rotation_of_the_readme_on_the_installed_layout(root, unit_nodes):
    """Both nodes start with the secret of the shared file; each in turn
    takes a new one with CONFIG SET and CONFIG REWRITE, as the README says;
    restarted, they join again with it, and a node left with the old
    secret is refused."""
    readme = " ".join((REPO_ROOT / "README.md").read_text().split())
    assert "run `CONFIG SET cluster-secret <new>` and `CONFIG REWRITE` on each node in turn" in readme
    shared_path = root / "etc/tarnex/tarnex.conf"
    shared = shared_path.read_bytes()
    shared_path.write_bytes(shared + b"\ncluster-secret old-secret-0123456789\n")
    try:
        a, b = unit_nodes(), unit_nodes()
        for n in (a, b):
            n.start()
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(b.port)) == "OK"
        wait_until(lambda: _reachable(a) == 1 and _reachable(b) == 1, 30)
        for n in (a, b):
            assert n.call("CONFIG", "SET", "cluster-secret", "new-secret-9876543210") == "OK"
            assert n.call("CONFIG", "REWRITE") == "OK"
        for n in (a, b):
            n.stop()
        for n in (a, b):
            n.start()
        wait_until(lambda: _reachable(a) == 1 and _reachable(b) == 1, 30)
        for n in (a, b):
            assert 'cluster-secret "new-secret-9876543210"' in n.conf.read_text()
        # One that kept the old secret cannot join.
        c = unit_nodes()
        c.start()
        assert c.call("CLUSTER", "MEET", "127.0.0.1", str(a.port)) == "OK"
        wait_until(lambda: _cluster_info(a).get("cluster_auth_failures", "0") != "0", 30)
        assert _reachable(c) == 0
        for n in (a, b, c):
            n.stop()
    finally:
        shared_path.write_bytes(shared)


def _cluster_info(node):
    text = node.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


def _reachable(node):
    return int(_cluster_info(node).get("cluster_reachable_nodes", "-1"))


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

"""The C++ client as a program outside the tree meets it: installed into a
staging directory the way `make install` installs it (DESTDIR, component
"client"), then the producer of docs/clients.md built from the installed files
only, with the pkg-config command and the CMake project the docs give, and run
against a real server."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from test_client_docs import DOC, examples, server_binary

INSTALL_BLOCK = re.compile(r"<!-- install: cpp ([\w-]+) -->\n```(\w+)\n(.*?)```", re.S)


def install_blocks():
    return {name: (fence, code) for name, fence, code in INSTALL_BLOCK.findall(DOC.read_text())}


def build_dir():
    return server_binary().resolve().parent


def cache_value(name):
    m = re.search(r"^%s:\w+=(.*)$" % name, (build_dir() / "CMakeCache.txt").read_text(), re.M)
    return m.group(1) if m else ""


def sanitizer_flags():
    # The archive of a sanitizer build calls the sanitizer runtimes.
    return ["-fsanitize=address,undefined"] if cache_value("TARNEX_SANITIZE") == "ON" else []


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The configured prefix, staged under a DESTDIR, as `make install` stages it."""
    if not (build_dir() / "CMakeCache.txt").exists():
        pytest.skip("no CMake build beside %s" % server_binary())
    fence, code = install_blocks()["make"]
    assert code.strip() == "sudo make install", code
    stage = tmp_path_factory.mktemp("stage")
    # `make install` ends in this step, with DESTDIR passed through.
    subprocess.run(["cmake", "--install", str(build_dir()), "--component", "client"],
                   env=dict(os.environ, DESTDIR=str(stage)), check=True, stdout=subprocess.DEVNULL)
    prefix = stage / cache_value("CMAKE_INSTALL_PREFIX").lstrip("/")
    libdir = prefix / cache_value("CMAKE_INSTALL_LIBDIR")
    return prefix, libdir


def producer_source(address):
    code = next(c for lang, name, _, c in examples() if lang == "cpp" and name == "producer")
    return code.replace("127.0.0.1:7711", address)


def test_installed_files(staged):
    prefix, libdir = staged
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    lib = str(libdir.relative_to(prefix))
    assert installed == sorted([
        "include/tarnex/client.h", "include/tarnex/commands.h",
        lib + "/libtarnex-client.a", lib + "/pkgconfig/tarnex.pc",
        lib + "/cmake/tarnex/tarnexConfig.cmake", lib + "/cmake/tarnex/tarnexConfigVersion.cmake",
        lib + "/cmake/tarnex/tarnexTargets.cmake", lib + "/cmake/tarnex/tarnexTargets-noconfig.cmake",
    ])
    # Nothing installed may point back into the tree or the build.
    repo = str(Path(__file__).resolve().parents[2])
    for path in prefix.rglob("*"):
        if path.is_file() and path.suffix in (".pc", ".cmake", ".h"):
            assert repo not in path.read_text(), path


def run_producer(exe, srv, cwd):
    done = subprocess.run([str(exe)], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
    assert out.count("queued T-") == 10, out
    assert srv.call("QLEN", "emails") == 10


def test_pkg_config_build(server, staged, tmp_path):
    if shutil.which("pkg-config") is None:
        pytest.skip("pkg-config is not installed")
    prefix, libdir = staged
    srv = server()
    (tmp_path / "producer.cpp").write_text(producer_source("%s:%d" % (srv.host, srv.port)))
    fence, command = install_blocks()["pkg-config"]
    assert fence == "sh"
    flags = " ".join(sanitizer_flags())
    env = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
    done = subprocess.run(["bash", "-ec", command.strip() + (" " + flags if flags else "")], cwd=tmp_path,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert done.returncode == 0, done.stdout.decode()
    run_producer(tmp_path / "producer", srv, tmp_path)


def test_cmake_package_build(server, staged, tmp_path):
    prefix, _ = staged
    srv = server()
    (tmp_path / "producer.cpp").write_text(producer_source("%s:%d" % (srv.host, srv.port)))
    fence, project = install_blocks()["cmake"]
    assert fence == "cmake"
    (tmp_path / "CMakeLists.txt").write_text(project)
    flags = " ".join(sanitizer_flags())
    configure = ["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "build"), "-DCMAKE_PREFIX_PATH=%s" % prefix,
                 "-DCMAKE_CXX_FLAGS=%s" % flags, "-DCMAKE_EXE_LINKER_FLAGS=%s" % flags]
    for cmd in (configure, ["cmake", "--build", str(tmp_path / "build")]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert done.returncode == 0, done.stdout.decode()
    run_producer(tmp_path / "build" / "producer", srv, tmp_path)


def test_older_standard_is_told_to_use_cxx20(staged, tmp_path):
    prefix, _ = staged
    src = tmp_path / "old.cpp"
    src.write_text("#include <tarnex/client.h>\nint main() { return 0; }\n")
    done = subprocess.run(["g++", "-std=c++17", "-fsyntax-only", "-I", str(prefix / "include"), str(src)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = done.stdout.decode()
    assert done.returncode != 0
    assert "tarnex/client.h needs C++20" in out, out
    # The first diagnostic is the clear one, not a span error deep inside the header.
    assert "span" not in out.split("needs C++20")[0], out

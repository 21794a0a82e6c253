"""scripts/deps.sh as a user who is not root: it installs nothing and
prints the one line that installs every missing package of the lists asked
for, and only those."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run the script as another user")
def test_user_gets_the_complete_install_line():
    scratch = Path(tempfile.mkdtemp(prefix="tarnex-deps."))
    try:
        scratch.chmod(0o755)
        (scratch / "scripts/packages").mkdir(parents=True)
        shutil.copy(REPO_ROOT / "scripts/deps.sh", scratch / "scripts/deps.sh")
        # Installed on any Debian system, missing everywhere, a command that
        # is on the PATH (so its package is not asked for), and a list not asked for.
        (scratch / "scripts/packages/one.txt").write_text(
            "# a comment\ndpkg\ntarnex-missing-a   # trailing comment\n\ntarnex-missing-c sh\n")
        (scratch / "scripts/packages/two.txt").write_text("tarnex-missing-b\ntarnex-missing-a\n")
        (scratch / "scripts/packages/other.txt").write_text("tarnex-missing-z\n")
        result = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                                 "bash", str(scratch / "scripts/deps.sh"), "one", "two"],
                                capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(scratch)
    assert result.returncode == 1
    line = [l for l in result.stderr.splitlines() if "install them as root with:" in l]
    assert len(line) == 1, result.stderr
    command = line[0].split("install them as root with:", 1)[1].strip()
    install = command.split("&&")[-1].split()
    assert install == ["apt-get", "install", "-y", "tarnex-missing-a", "tarnex-missing-b"]
    # A system without a package index is told to fetch one first.
    has_index = any(Path("/var/lib/apt/lists").glob("*_Packages*"))
    assert command.startswith("apt-get update && ") != has_index

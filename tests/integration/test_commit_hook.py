"""The commit-message hook that `make hooks` installs (scripts/commit-msg),
run by git itself in a scratch repository."""

import os
import shutil
import subprocess

import pytest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def repo(tmp_path):
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    shutil.copytree(os.path.join(REPO_ROOT, "scripts"), tmp_path / "scripts")
    shutil.copy(os.path.join(REPO_ROOT, "Makefile"), tmp_path / "Makefile")
    out = subprocess.run(["make", "-s", "hooks"], cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return tmp_path


def commit(repo, message):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")
    return subprocess.run(["git", "commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", message],
                          cwd=repo, env=env, capture_output=True, text=True)


@pytest.mark.parametrize("message, accepted", [
    ("queue: " + "x" * 65, True),                       # 72 characters
    ("queue: " + "x" * 66, False),                      # 73
    ("queue: " + "é" * 65, True),                       # characters, not bytes
    ("job: one change\n\nWhy it was needed.\n", True),
    ("job: one change\nbody without a gap\n", False),
    ("# git's comment line\njob: the subject\n", True),
])
def test_subject_length_and_body_separation(repo, message, accepted):
    out = commit(repo, message)
    assert (out.returncode == 0) == accepted, out.stderr
    if not accepted:
        assert out.stderr.startswith("commit-msg: "), out.stderr

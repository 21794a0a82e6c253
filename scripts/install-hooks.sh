#!/usr/bin/env bash
# Installs the repository's git hooks into the clone (or worktree) the
# current directory belongs to: `make hooks`.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
hooks="$(git rev-parse --git-path hooks)"
mkdir -p "$hooks"
install -m 755 "$here/commit-msg" "$hooks/commit-msg"
echo "installed $hooks/commit-msg"

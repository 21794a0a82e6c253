#!/bin/bash
# Builds the Debian packages of tarnex with debhelper:
#   packaging/make-deb.sh [BUILD_DIR]      (default: build-deb in the tree)
# Copies the tree (what git tracks, and new files it does not ignore) into
# BUILD_DIR/source with packaging/debian as its debian/, runs
# dpkg-buildpackage there and checks the result with lintian. The packages
# land in BUILD_DIR: tarnex (the programs, configuration and unit),
# python3-tarnex and libtarnex-dev (the C++ client).
# The path of the tarnex package is the last line printed. The compiled tree
# stays in BUILD_DIR/obj, so the next run rebuilds only what changed.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$build"
build=$(cd "$build" && pwd)
tree=$build/source
log=$build/build.log

# The copy keeps the files' times, so the kept build directory sees only
# real changes; a file gone from the tree is gone from the copy.
rm -rf "$tree"
mkdir -p "$tree"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null --no-recursion -T - -cf - | tar -xf - -C "$tree")
    # The programs report the commit they were built from.
    ln -s "$src/.git" "$tree/.git"
else
    (cd "$src" && tar --exclude='./build*' --exclude=./data --exclude=./dashboard/node_modules -cf - . |
        tar -xf - -C "$tree")
fi
rm -rf "$tree/debian"
cp -r "$src/packaging/debian" "$tree/debian"
# dh_installsysusers installs the user file and creates the user on install.
cp "$src/packaging/tarnex.sysusers" "$tree/debian/tarnex.sysusers"

# 1.0-rc1 becomes 1.0~rc1, which sorts before the final 1.0.
version=$(sed -n 's/^inline constexpr const char \*SERVER_VERSION = "\(.*\)";$/\1/p' "$src/src/core/server.h")
version=${version//-/\~}
when=$(git -C "$src" log -1 --format=%cD 2>/dev/null || date -R)
commit=$(git -C "$src" rev-parse --short=8 HEAD 2>/dev/null || echo unknown)
cat >"$tree/debian/changelog" <<EOF
tarnex ($version) unstable; urgency=medium

  * Built from the tarnex tree at commit $commit.

 -- tarnex developers <tarnex-dev@example.org>  $when
EOF

rm -f "$build"/*.deb "$build"/*.ddeb "$build"/*.buildinfo "$build"/*.changes
# -nc keeps BUILD_DIR/obj from the last run; -d because the build
# dependencies may come from elsewhere than dpkg's own records (a scratch
# root, a pinned toolchain) and the build checks for them itself.
if ! (cd "$tree" && TARNEX_DEB_OBJDIR="$build/obj" DEB_BUILD_OPTIONS="parallel=$jobs nocheck" \
    dpkg-buildpackage -b -us -uc -nc -d) >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "make-deb: dpkg-buildpackage failed; the whole log is $log" >&2
    exit 1
fi
# dpkg-buildpackage writes beside the tree, which is BUILD_DIR.
arch=$(dpkg --print-architecture)
deb=$build/tarnex_${version}_${arch}.deb
[ -f "$deb" ] || { echo "make-deb: no $deb" >&2; exit 1; }

# Errors fail the build; warnings are printed for whoever reads them.
changes=$(ls "$build"/tarnex_"${version}"_"${arch}".changes)
if command -v lintian >/dev/null 2>&1; then
    if ! lintian --fail-on error "$changes" >&2; then
        echo "make-deb: lintian found errors" >&2
        exit 1
    fi
fi
echo "$deb"

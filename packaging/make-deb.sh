#!/bin/bash
# Builds the Debian package of tarnex with a plain dpkg-deb layout.
#   packaging/make-deb.sh [BUILD_DIR]      (default: build-deb in the tree)
# Configures BUILD_DIR for the prefix /usr without tests, installs into
# BUILD_DIR/stage and writes BUILD_DIR/tarnex_<version>_<arch>.deb; its path
# is the last line printed.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$src" -B "$build" -DTARNEX_SANITIZE=OFF -DTARNEX_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
build=$(cd "$build" && pwd)
stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" >/dev/null

# Debug information stays out of the package; the symbol tables stay in, so
# a crash report still names the functions of its stack trace.
strip --strip-debug "$stage"/usr/bin/*
# Debian compresses man pages; dpkg-deb wants the control files in DEBIAN/.
find "$stage/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
mkdir -p "$stage/DEBIAN" "$stage/usr/share/doc/tarnex"
cp "$src/README.md" "$stage/usr/share/doc/tarnex/README.md"

# 1.0-rc1 becomes 1.0~rc1, which sorts before the final 1.0.
version=$(sed -n 's/^inline constexpr const char \*SERVER_VERSION = "\(.*\)";$/\1/p' "$src/src/core/server.h")
version=${version//-/\~}
arch=$(dpkg --print-architecture)

# The shared libraries the programs link, as package dependencies.
# dpkg-shlibdeps reads them from the binaries; it wants a debian/control
# beside it, so it runs in a scratch directory.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/debian"
printf 'Source: tarnex\n\nPackage: tarnex\nArchitecture: any\n' > "$scratch/debian/control"
depends=$(cd "$scratch" && dpkg-shlibdeps -O "$stage"/usr/bin/* 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
    echo "make-deb: dpkg-shlibdeps found no dependencies" >&2
    exit 1
fi

installed_kb=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
{
    echo "Package: tarnex"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: tarnex developers <tarnex@localhost>"
    echo "Installed-Size: $installed_kb"
    echo "Depends: $depends"
    echo "Section: net"
    echo "Priority: optional"
    echo "Description: in-memory distributed job-queue server"
    echo " tarnex-server keeps jobs in memory, replicates each job synchronously to"
    echo " other nodes before acknowledging it, and delivers it at least once (or at"
    echo " most once). The package holds the server, tarnex-check-aof to verify and"
    echo " repair an append-only file, tarnex-benchmark, the sample configuration and"
    echo " the systemd unit tarnex@.service (one instance per client port)."
} > "$stage/DEBIAN/control"

# The configuration sample is the administrator's once installed.
if [ -d "$stage/etc" ]; then
    (cd "$stage" && find etc -type f | sed 's|^|/|' | sort) > "$stage/DEBIAN/conffiles"
fi

# systemd learns of the unit at once on a running system; nothing is
# enabled or started. DPKG_ROOT is set when installing into another root.
maintainer_script() { # name, the "$1" values it acts on
    printf '#!/bin/sh\nset -e\ncase "$1" in\n%s)\n' "$2"
    printf '    if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then\n'
    printf '        systemctl daemon-reload || true\n    fi\n    ;;\nesac\n'
}
maintainer_script postinst configure > "$stage/DEBIAN/postinst"
maintainer_script postrm 'remove|purge' > "$stage/DEBIAN/postrm"
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/postrm"

deb=$build/tarnex_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

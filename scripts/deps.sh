#!/usr/bin/env bash
# Makes sure the Debian packages a task needs are present.
#
#   scripts/deps.sh            what the build and every test use: all lists
#                              of scripts/packages/ but ci.txt and fuzz.txt
#   scripts/deps.sh run        only those of scripts/packages/run.txt
#   scripts/deps.sh ci         what CI itself uses (a fresh root for the README)
#   scripts/deps.sh fuzz       the compiler of the fuzz targets (make fuzz)
#
# Each list holds one package a line; '#' starts a comment. A line
# "PACKAGE COMMAND" installs PACKAGE only when COMMAND is not on the PATH
# (npm, say, which some Node.js builds carry themselves). As root the
# missing packages are installed (after an 'apt-get update' when the system
# has no package index yet, as a brand-new one has not, or when the first
# attempt fails); otherwise the script prints the one command that installs
# them and fails, so a build never half-starts without its libraries.
set -euo pipefail
cd "$(dirname "$0")/packages"

if [ $# -gt 0 ]; then
    lists=()
    for name in "$@"; do lists+=("$name.txt"); done
else
    lists=()
    for f in *.txt; do
        case "$f" in
            ci.txt | fuzz.txt) ;;
            *) lists+=("$f") ;;
        esac
    done
fi

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

need=()
while read -r p cmd; do
    [ -n "$p" ] || continue
    if [ -n "${cmd:-}" ] && command -v "$cmd" >/dev/null 2>&1; then
        continue
    fi
    have_pkg "$p" || need+=("$p")
done < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "${lists[@]}" | grep -v '^$' | sort -u)

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi

# A brand-new system has no package index yet: installing would only print
# "Unable to locate package".
have_index() { compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; }

if [ "$(id -u)" -ne 0 ]; then
    line="apt-get install -y ${need[*]}"
    have_index || line="apt-get update && $line"
    echo "tarnex needs these Debian packages: ${need[*]}" >&2
    echo "install them as root with:  $line" >&2
    exit 1
fi

echo "installing: ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
if ! have_index; then
    apt_get update -q >&2
fi
if ! apt_get install -y -q --no-install-recommends "${need[@]}" >&2; then
    apt_get update -q >&2
    apt_get install -y -q --no-install-recommends "${need[@]}" >&2
fi

#!/usr/bin/env bash
# Installs the Debian packages a group of tasks needs, only those missing.
#   scripts/setup.sh build     compiler, CMake, the libraries tandrel links, help2man (man page)
#   scripts/setup.sh package   build + what makes the Debian package (dpkg-shlibdeps, file)
#   scripts/setup.sh test      build + package + the tools the tests drive (ZIP readers, download
#                              clients, tmux, clang, chromium, man, lintian)
#   scripts/setup.sh bench     build + load generators and the peer servers
# Boost comes as the versioned 1.81 packages: the unversioned libboost-dev pulls 1.74.
set -euo pipefail

build_pkgs=(cmake g++ make pkg-config libboost1.81-dev libcli11-dev libdeflate-dev
            media-types help2man gzip)
package_pkgs=(dpkg-dev file)
test_pkgs=(libgtest-dev libgmock-dev python3 curl wget aria2 unzip libarchive-tools p7zip-full tmux
           clang libclang-rt-14-dev chromium iproute2 "${package_pkgs[@]}" man-db groff-base
           lintian)
bench_pkgs=(wrk nginx-light lighttpd curl hyperfine util-linux python3 tmux libarchive-tools)

want=("${build_pkgs[@]}")
for group in "$@"; do
    case "$group" in
    build) ;;
    package) want+=("${package_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# Node.js may come from outside Debian (with its own npm); add Debian's only when there is none.
if [[ " $* " == *" test "* ]] && ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

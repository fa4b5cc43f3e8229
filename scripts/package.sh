#!/usr/bin/env bash
# Builds the Debian package tandrel_<version>_<arch>.deb (installing what is missing) in a build
# folder of its own, build-package (or TANDREL_PACKAGE_DIR), and prints the package's path.
# The build takes Debian's hardening flags (dpkg-buildflags) and none of the test build's; the
# package holds the stripped binary, the man page, the copyright file and the changelog.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TANDREL_PACKAGE_DIR:-$repo/build-package}
"$repo/scripts/setup.sh" package >&2

# The man page's date: the last commit's, so that the same sources make the same page.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git -C "$repo" log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$epoch
fi
# The flags map the source folder's path away (-ffile-prefix-map): they are taken in it, so that
# they are the same from wherever the script is started, and a second build has nothing to redo.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { (cd "$repo" && dpkg-buildflags --get "$1"); }
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DTANDREL_MAN_PAGE=ON -DTANDREL_WERROR=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >&2
cmake --build "$build_dir" -j"$(nproc)" >&2
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB) >&2
debs=("$build_dir"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package.sh: no package made" >&2; exit 1; }
echo "${debs[0]}"

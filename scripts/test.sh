#!/usr/bin/env bash
# Builds tandrel with its tests (installing what is missing) and runs every test.
# TANDREL_BUILD_DIR picks the build folder; extra arguments go to CMake's configure step.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TANDREL_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh" build test >&2
# Warnings are errors here; arguments given after it may turn that off.
TANDREL_BUILD_DIR=$build_dir "$repo/scripts/build.sh" -DBUILD_TESTING=ON -DTANDREL_WERROR=ON "$@"
cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" --timeout 900

#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as TANDREL_BUILD_DIR), after installing
# what is missing. Extra arguments go to CMake's configure step.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TANDREL_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh" build >&2
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=${TANDREL_BUILD_TYPE:-RelWithDebInfo} "$@" >&2
cmake --build "$build_dir" -j"$(nproc)" >&2

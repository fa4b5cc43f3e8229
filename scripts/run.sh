#!/usr/bin/env bash
# Builds tandrel (installing what is missing) and serves the current directory with it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
TANDREL_BUILD_DIR=$repo/build "$repo/scripts/build.sh" -DBUILD_TESTING=OFF
exec "$repo/build/tandrel" "$@"

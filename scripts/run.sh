#!/usr/bin/env bash
# Builds tandrel (installing what is missing) and serves the current directory with it. CMake's
# output is shown only when a build step fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh" build >&2
[ -x "$repo/build/tandrel" ] || echo "run.sh: building tandrel in $repo/build ..." >&2
log=$(mktemp)
if ! TANDREL_BUILD_DIR=$repo/build "$repo/scripts/build.sh" -DBUILD_TESTING=OFF >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "run.sh: the build failed (its output is above)" >&2
    exit 1
fi
rm -f "$log"
exec "$repo/build/tandrel" "$@"

#!/usr/bin/env bash
# Builds tandrel with ThreadSanitizer and runs, with a worker on each of up to four CPUs: the
# unit tests of the threads' hand-overs, the black-box test that changes the tree while requests
# stream, and a load of LOAD_SECONDS (10) of files, misses, listings, ranges and ZIP downloads
# beside changes to the tree. Any report fails the run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TANDREL_BUILD_DIR:-$repo/build-tsan}
"$repo/scripts/setup.sh" build test >&2
TANDREL_BUILD_DIR=$build_dir TANDREL_BUILD_TYPE=RelWithDebInfo "$repo/scripts/build.sh" \
    -DBUILD_TESTING=ON -DTANDREL_TSAN=ON -DTANDREL_WERROR=OFF

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:4])))')
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1"

taskset -c "$cpus" "$build_dir/tests/unit_tests" --gtest_filter='Channel*:Threads*:Pipe*:Zip*'
(cd "$repo/tests/blackbox" &&
    TANDREL_BIN=$build_dir/tandrel TANDREL_SANITIZED=1 PYTHONDONTWRITEBYTECODE=1 \
        taskset -c "$cpus" python3 -m unittest -v test_answers_follow_changes)
(cd "$repo/tests/blackbox" &&
    TANDREL_BIN=$build_dir/tandrel PYTHONDONTWRITEBYTECODE=1 \
        taskset -c "$cpus" python3 load.py "${LOAD_SECONDS:-10}")

if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report* >&2
    echo "tsan.sh: ThreadSanitizer reported the races above" >&2
    exit 1
fi
echo "tsan.sh: no reports" >&2

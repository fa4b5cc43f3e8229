#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (installing what is missing) and runs each
# for the given number of seconds (60 by default), starting from its seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Targets: request_path, connection, listing, zip_writer, byte_range (all when none is named).
# TANDREL_FUZZ_DIR picks the build folder (build-fuzz). Inputs the fuzzer finds go to
# <build>/corpus/<target>, never into the repository; a crash leaves its input in
# <build>/artifacts/ and fails the script. Extra libFuzzer options: TANDREL_FUZZ_ARGS.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build_dir=${TANDREL_FUZZ_DIR:-$repo/build-fuzz}
build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)

"$repo/scripts/setup.sh" build test >&2
cmake -S "$repo/tests/fuzz" -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=None >&2
cmake --build "$build_dir" -j"$(nproc)" >&2

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request_path connection listing zip_writer byte_range)

# The longest input each target takes: the conversation needs room for pipelined requests; the
# others reach everything they check well within libFuzzer's default.
declare -A max_len=([request_path]=4096 [connection]=16384 [listing]=8192 [zip_writer]=8192
    [byte_range]=1024)

mkdir -p "$build_dir/artifacts"
summary=()
status=0
for t in "${targets[@]}"; do
    [ -n "${max_len[$t]:-}" ] || { echo "fuzz.sh: unknown target '$t'" >&2; exit 2; }
    corpus=$build_dir/corpus/$t
    mkdir -p "$corpus"
    log=$build_dir/$t.log
    echo "== $t: $seconds s" >&2
    # Paths are absolute: the connection target works inside a scratch directory of its own.
    # shellcheck disable=SC2086
    if "$build_dir/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=60 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$t-" \
        ${TANDREL_FUZZ_ARGS:-} "$corpus" "$repo/tests/fuzz/corpus/$t" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
        tail -n 60 "$log" >&2
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$(printf '%-13s %-6s %12s executions' "$t" "$result" "${runs:-?}")")
done
printf '%s\n' "${summary[@]}"
exit $status

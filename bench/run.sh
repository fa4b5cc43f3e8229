#!/usr/bin/env bash
# Benchmarks tandrel beside nginx and lighttpd (and, if asked, a bare epoll loop) on loopback and
# prints one table of figures with tandrel's ratio to each peer. The load measures (tiny, small,
# medium, listing, gzlisting) are taken at each core count of BENCH_CORES, the others at its first
# count only; at N cores every server is pinned to N CPUs, wrk to N other CPUs with N threads and
# N times the connections of one core, and under the table stands each server's gain from the
# first count to the others.
# See bench/README.md for what each figure means.
#
# Settings (environment):
#   BENCH_DIR          scratch folder for fixtures, configs, logs and results (/tmp/tandrel-bench)
#   BENCH_DURATION     seconds of wrk load on each server per measure and core count (10), split
#                      over the rounds; BENCH_DURATION_<MEASURE> overrides one, e.g.
#                      BENCH_DURATION_LISTING=20
#   BENCH_ROUNDS       rounds of each load and download measure, the servers in turn in each; the
#                      figure is each server's median (3)
#   BENCH_MEASURES     which measures to run, in this order by default:
#                      "tiny small pipelined medium big stream listing gzlisting zip zipranges idle
#                      logger logfile"
#   BENCH_PEERS        peer servers ("nginx lighttpd"; empty for tandrel alone); "before" is the
#                      tandrel binary BENCH_BEFORE_BIN, to measure a change in the same rounds;
#                      "bare" is bench/bare_loop.cpp, built here, which has one fixed 1 KiB answer
#                      and so serves the 1 KiB file's measures (small, pipelined) only
#   BENCH_BEFORE_BIN   the tandrel binary that the peer "before" runs
#   BENCH_IDLE_CONNS   idle keep-alive connections held for the memory figure (5000)
#   BENCH_BIG_MIB      size of the page-cache file in MiB (1024)
#   BENCH_LIST_FILES   entries of the listed directory (1000)
#   BENCH_TREE_MIB, BENCH_TREE_FILES   size and file count of the ZIP tree (300, 5000)
#   BENCH_CORES        core counts to measure at, comma-separated, e.g. "1,4,8" (1); a count that
#                      needs more than the machine's CPUs (2N) runs as the largest count that fits
#   BENCH_SERVER_CPU, BENCH_CLIENT_CPU CPUs for the servers and the load generators at 1 core
#                      (1, 0); at N > 1 cores the servers run on CPUs 1..N, the load on 0 and
#                      N+1..2N-1
#   TANDREL_BUILD_DIR  build folder (build/ in the repository)
#   TANDREL_BIN        a tandrel binary to measure as it is, instead of building the checkout
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=${BENCH_DIR:-/tmp/tandrel-bench}
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
default_measures="tiny small pipelined medium big stream listing gzlisting zip zipranges idle logger logfile"
measures=${BENCH_MEASURES:-$default_measures}
peers=${BENCH_PEERS-nginx lighttpd}
idle_conns=${BENCH_IDLE_CONNS:-5000}
big_mib=${BENCH_BIG_MIB:-1024}
list_files=${BENCH_LIST_FILES:-1000}
tree_mib=${BENCH_TREE_MIB:-300}
tree_files=${BENCH_TREE_FILES:-5000}
server_cpu=${BENCH_SERVER_CPU:-1}
client_cpu=${BENCH_CLIENT_CPU:-0}
build_dir=${TANDREL_BUILD_DIR:-$repo/build}
bin=${TANDREL_BIN:-$build_dir/tandrel}
before_bin=${BENCH_BEFORE_BIN:-}
bare_bin=$bench_dir/bare_loop

# Bounds that keep every step finite whatever a server does.
START_DEADLINE=15       # seconds for a server to answer its first request
STOP_DEADLINE=10        # seconds between SIGTERM and SIGKILL
TRANSFER_TIMEOUT=600    # seconds for one curl download or one archive pipeline
IDLE_SETUP_TIMEOUT=300  # seconds to open and use every idle connection
IDLE_HOLD=900           # seconds the idle client holds on by itself if never told to stop
DRAIN_DEADLINE=10       # seconds to wait for a server's log output to catch up after a load
ZIP_SETTLE=4            # seconds the ZIP tree is left alone before tandrel may remember its CRCs

log() { printf '[bench %s] %s\n' "$(date +%T)" "$*" >&2; }
die() { log "error: $*"; exit 1; }
has() { [[ " $measures " == *" $1 "* ]]; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number, not '$rounds'"
[[ " $peers " != *" before "* || -x "$before_bin" ]] ||
    die "the peer 'before' needs BENCH_BEFORE_BIN, a tandrel binary"
for m in $measures; do
    case "$m" in
    tiny | small | pipelined | medium | big | stream | listing | gzlisting | zip | zipranges | idle | \
        logger | logfile) ;;
    *) die "unknown measure '$m' in BENCH_MEASURES" ;;
    esac
done
seconds_for() {
    local var="BENCH_DURATION_${1^^}"
    echo "${!var:-$duration}"
}
# The peers that answer measure $1: the bare loop knows one answer, the 1 KiB file's, and sits
# out every other measure, neither started nor shown there.
peers_of() {
    local s kept=""
    for s in $peers; do
        [ "$s" != bare ] || [ "$1" = small ] || [ "$1" = pipelined ] || continue
        kept+=" $s"
    done
    echo "${kept# }"
}

# ---------------------------------------------------------------- core counts

# The servers' CPUs and the load generator's never overlap, or the load would take its cycles
# from the server: a count that needs more CPUs than the machine has is cut to the largest that
# fits. CPU 0 joins the load's side, so that N cores take CPUs 0..2N-1 and one core keeps the
# layout of the single-core runs.
ncpu=$(nproc)
fit=$((ncpu / 2 > 0 ? ncpu / 2 : 1))
core_counts=()
core_notes=()
declare -A server_cpus client_cpus
IFS=, read -ra wanted <<<"${BENCH_CORES:-1}"
for n in "${wanted[@]}"; do
    n=${n// /}
    [[ $n =~ ^[1-9][0-9]*$ ]] || die "BENCH_CORES lists core counts, not '${BENCH_CORES:-}'"
    if ((n > fit)); then
        core_notes+=("BENCH_CORES $n needs $((2 * n)) CPUs, this machine has $ncpu: ran $fit")
        log "${core_notes[-1]}"
        n=$fit
    fi
    [ -z "${server_cpus[$n]:-}" ] || continue
    core_counts+=("$n")
    if ((n == 1)); then
        server_cpus[1]=$server_cpu client_cpus[1]=$client_cpu
    else
        server_cpus[$n]=1-$n client_cpus[$n]=0,$((n + 1))
        ((n == 2)) || client_cpus[$n]+=-$((2 * n - 1))
    fi
done
first_cores=${core_counts[0]}
cores_word() { if (($1 == 1)); then echo "1 core"; else echo "$1 cores"; fi; }
# A run at one core alone keeps the row labels without a count.
at_cores() { [ "${core_counts[*]}" = 1 ] || echo ", $(cores_word "$1")"; }
# The CPUs and the wrk threads of everything started from here on.
use_cores() { cores=$1 server_cpu=${server_cpus[$1]} client_cpu=${client_cpus[$1]}; }
use_cores "$first_cores"
# For commands in the foreground only: a background job must run taskset itself, so that $! is
# the PID of the program and not of a subshell around it.
on_server() { taskset -c "$server_cpu" "$@"; }
on_client() { taskset -c "$client_cpu" "$@"; }

# ---------------------------------------------------------------- processes, stopped by PID

# True while the process exists and has not ended: a process that is not this shell's child
# (the tmux pane) may linger as a zombie when nothing reaps it.
is_running() {
    local line
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    line=${line##*) }
    [ "${line%% *}" != Z ]
}

started=()
# Ends one process that this script started and forgets it, so that a PID the system hands out
# again later is never signalled.
stop_pid() {
    local pid=$1 i kept=()
    for i in "${started[@]}"; do
        [ "$i" = "$pid" ] || kept+=("$i")
    done
    started=(${kept[@]+"${kept[@]}"})
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < STOP_DEADLINE * 10; i++)); do
        is_running "$pid" || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
stop_all() {
    while ((${#started[@]})); do
        stop_pid "${started[${#started[@]} - 1]}"
    done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

children_of() {
    local stat line fields
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        # The command name in parentheses may hold spaces; state and parent PID follow it.
        read -ra fields <<<"${line##*) }"
        [ "${fields[1]:-}" = "$1" ] && echo "${line%% *}"
    done
    return 0
}
# Resident memory of a server and its direct children (nginx's and lighttpd's workers), KiB.
status_kib() {
    local field=$1 pid=$2 total=0 p v
    for p in "$pid" $(children_of "$pid"); do
        v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_http() {
    local name=$1 pid=$2 url=$3 end=$((SECONDS + START_DEADLINE))
    until curl -s -o /dev/null --max-time 1 "$url"; do
        is_running "$pid" || die "$name ended before it answered (see $run_dir)"
        ((SECONDS < end)) || die "$name did not answer within ${START_DEADLINE}s"
        sleep 0.1
    done
}

# ---------------------------------------------------------------- the servers

# Keyed by instance: "<server>@<core count>", or the name of one of tandrel's stdout runs.
declare -A pid_of port_of
# Options the instances of tandrel started from here on take besides --local (--compress, for the
# compressed listing).
tandrel_extra=()

# tandrel in the served tree; $2 says where its stdout goes: a file path, /dev/null, "pipe" (a
# cat reading a FIFO, as in `tandrel | cat > /dev/null`) or "tmux" (a detached pane); $3 is the
# binary, the one measured unless given; $4, a log file to write with --log-file, and any further
# arguments, more options (both for a file path as $2).
start_tandrel() {
    local name=$1 out=$2 exe=${3:-$bin} port pid
    local -a options=(--local ${tandrel_extra[@]+"${tandrel_extra[@]}"})
    [ -z "${4:-}" ] || options+=(--log-file "$4")
    options+=("${@:5}")
    port=$(free_port)
    case "$out" in
    pipe)
        rm -f "$run_dir/$name.fifo"
        mkfifo "$run_dir/$name.fifo"
        taskset -c "$server_cpu" cat <"$run_dir/$name.fifo" >/dev/null &
        started+=("$!")
        (cd "$www" && exec taskset -c "$server_cpu" "$exe" "${options[@]}" "$port" \
            >"$run_dir/$name.fifo" 2>&1) &
        pid=$!
        started+=("$pid")
        ;;
    tmux)
        local sock=$run_dir/tmux.sock cmd
        cmd="exec $(printf '%q' "$exe") --local $port"
        TERM=${TERM:-xterm-256color} on_server tmux -S "$sock" -f /dev/null \
            new-session -d -x 200 -y 50 -c "$www" "$cmd"
        pid=$(tmux -S "$sock" display-message -p '#{pid}') || die "tmux did not start"
        started+=("$pid")
        pid=$(tmux -S "$sock" display-message -p '#{pane_pid}') || die "$name ended in tmux"
        started+=("$pid")
        ;;
    *)
        (cd "$www" && exec taskset -c "$server_cpu" "$exe" "${options[@]}" "$port" >"$out" 2>&1) &
        pid=$!
        started+=("$pid")
        ;;
    esac
    pid_of[$name]=$pid
    port_of[$name]=$port
    wait_http "$name" "$pid" "http://127.0.0.1:$port/no-such-file"
}

# The earlier tandrel, as a peer, so that a change is measured in the same rounds as its base.
start_before() {
    start_tandrel "before@$cores" "$run_dir/before@$cores.out" "$before_bin"
}

start_nginx() {
    local port name=nginx@$cores dir=$run_dir/nginx@$cores
    port=$(free_port)
    mkdir -p "$dir/body"
    : >"$dir/access.log"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $cores;
worker_rlimit_nofile $(ulimit -n);
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $(($(ulimit -n) - 100)); }
http {
    access_log $dir/access.log;
    default_type application/octet-stream;
    sendfile on;
    # For the compressed listing; the other measures send no Accept-Encoding.
    gzip on;
    keepalive_requests 100000000;
    keepalive_timeout ${IDLE_HOLD}s;
    client_body_temp_path $dir/body;
    server {
        listen 127.0.0.1:$port;
        root $www;
        location / { autoindex on; }
    }
}
EOF
    taskset -c "$server_cpu" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    pid_of[$name]=$!
    port_of[$name]=$port
    started+=("$!")
    wait_http nginx "$!" "http://127.0.0.1:$port/no-such-file"
}

start_lighttpd() {
    local port name=lighttpd@$cores dir=$run_dir/lighttpd@$cores
    port=$(free_port)
    mkdir -p "$dir"
    : >"$dir/access.log"
    cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_accesslog", "mod_dirlisting")
accesslog.filename = "$dir/access.log"
server.errorlog = "$dir/error.log"
dir-listing.activate = "enable"
server.max-fds = $(ulimit -n)
server.max-connections = $(($(ulimit -n) / 2))
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = $IDLE_HOLD
EOF
    # lighttpd serves from one process unless told to fork workers, which would leave the other
    # cores idle.
    ((cores == 1)) || echo "server.max-worker = $cores" >>"$dir/lighttpd.conf"
    # In a session of its own: with workers, lighttpd passes a SIGTERM on to its whole process
    # group, which would otherwise hold this script. setsid does not fork here (a background job
    # is no group leader), so $! stays lighttpd's PID.
    taskset -c "$server_cpu" setsid lighttpd -D -f "$dir/lighttpd.conf" &
    pid_of[$name]=$!
    port_of[$name]=$port
    started+=("$!")
    wait_http lighttpd "$!" "http://127.0.0.1:$port/no-such-file"
}

# The bare loop with a thread per core, each on a listening socket of its own; it answers every
# request with the 1 KiB answer, the check of its start included.
start_bare() {
    local port name=bare@$cores
    port=$(free_port)
    taskset -c "$server_cpu" "$bare_bin" "$port" "$cores" >"$run_dir/$name.out" 2>&1 &
    pid_of[$name]=$!
    port_of[$name]=$port
    started+=("$!")
    wait_http bare "$!" "http://127.0.0.1:$port/no-such-file"
}

# Starts server $1 at the current core count; tandrel's output goes to a file named after the
# measure $2. "ranged" is tandrel with --ranges, for its 304s.
start_server() {
    local s=$1 key=$2
    log "starting $s on CPU $server_cpu ($(cores_word "$cores"))"
    case "$s" in
    tandrel) start_tandrel "tandrel@$cores" "$run_dir/tandrel@$cores.out.$key" ;;
    ranged) start_tandrel "ranged@$cores" "$run_dir/ranged@$cores.out.$key" "$bin" "" --ranges ;;
    *) "start_$s" ;;
    esac
}

restart() {
    [ -z "${pid_of[$1@$cores]:-}" ] || stop_pid "${pid_of[$1@$cores]}"
    start_server "$1" "$2"
}

# Each server starts on its first measure at a core count, so that a count no measure uses
# starts nothing. One that died during a measure is started again for the next one, so that one
# crash costs one figure, not the run.
ensure_up() {
    local pid=${pid_of[$1@$cores]:-}
    [ -n "$pid" ] && is_running "$pid" && return 0
    [ -z "$pid" ] ||
        notes+=("$1 at $(cores_word "$cores") had ended before $2 (see $run_dir); started again")
    start_server "$1" "$2"
}

# ---------------------------------------------------------------- measuring

notes=()   # wrong answers and failed requests: what makes a figure doubtful
details=() # what the table has no column for
# "<measure>/<server>" -> figure; a load measure's key carries its core count, "small@4".
declare -A fig
# The load measures, taken at every core count: connections per wrk thread, unit, row label.
declare -A per_thread=([tiny]=64 [small]=64 [pipelined]=64 [medium]=16 [listing]=16
    [gzlisting]=16 [logger]=64 [logfile]=64)
declare -A unit_of=([tiny]=req/s [small]=req/s [pipelined]=req/s [medium]=MB/s [listing]=req/s
    [gzlisting]=req/s)
# Requests each connection sends together (wrk's default, one at a time, where not given).
declare -A pipeline_of=([pipelined]=16)
# A field each request carries.
declare -A field_of=([gzlisting]="Accept-Encoding: gzip")
# Runs taken in a load measure's rounds beside the servers' own, each turn right after theirs:
# "<server> <path> <status>", asked with If-None-Match of the file's current tag. The 304 of the
# 1 KiB file is measured beside the 404 answer, as both are heads only.
declare -A beside_of=([tiny]="ranged /1k.bin 304")
declare -A label_of=([tiny]="404 answer" [small]="1 KiB file"
    [pipelined]="1 KiB file, ${pipeline_of[pipelined]} pipelined" [medium]="1 MiB file"
    [listing]="listing of $list_files files"
    [gzlisting]="listing of $list_files files, Accept-Encoding: gzip")
wrk_flags() { echo "-t$2 -c$(($1 * $2))"; }

# Checks that a server gives the expected answer before it is measured; a wrong answer is
# measured all the same (the figure is then marked) so that a half-built server still shows.
declare -A wrong
probe() {
    local key=$1 url=$2 status=$3 size=${4:-} got
    local -a asked=()
    [ -z "${5:-}" ] || asked=(-H "$5")
    got=$(curl -s -o /dev/null --max-time "$TRANSFER_TIMEOUT" -w '%{http_code} %{size_download}' \
        ${asked[@]+"${asked[@]}"} "$url" || true)
    if [ "${got% *}" != "$status" ] || { [ -n "$size" ] && [ "${got#* }" != "$size" ]; }; then
        wrong[$key]=1
        notes+=("$key: answered ${got:-nothing} (status, bytes) where $status${size:+ $size} was expected")
    fi
}
mark() { [ -n "${wrong[$1]:-}" ] && printf '%s!' "$2" || printf '%s' "$2"; }

# Runs wrk against one URL with a thread per core and $1 connections per thread, each sending $4
# requests at a time (1 unless given) with the field $5 if given; prints "requests/s MB/s
# socket-errors".
run_wrk() {
    local conns=$1 secs=$2 url=$3 depth=${4:-1} field=${5:-} line
    local -a fields=()
    [ -z "$field" ] || fields=(-H "$field")
    line=$(BENCH_PIPELINE=$depth on_client timeout $((secs + 60)) wrk -t"$cores" -c$((conns * cores)) -d"${secs}s" \
        ${fields[@]+"${fields[@]}"} -s "$repo/bench/report.lua" "$url" | grep '^BENCH ') ||
        die "wrk failed on $url"
    awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           printf "%.0f %.0f %d\n", v["requests"] / v["seconds"], v["bytes"] / v["seconds"] / 1e6,
                  v["connect"] + v["read"] + v["write"] + v["timeout"] }' <<<"$line"
}

# The median of the figures given as arguments (the mean of the middle two for an even count).
median() { median_to 0 "$@"; }
# The same with $1 digits after the point, for figures of a few units.
median_to() {
    local digits=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v f="%.${digits}f" '{ v[NR] = $1 }
        END { if (NR % 2) printf f, v[(NR + 1) / 2]
              else printf f, (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Each measure below takes its figure in $rounds rounds, every server in turn within a round,
# and keeps each server's median: a virtual machine's speed may drift within seconds, and a
# figure taken from one server long after another's would carry that drift into their ratio.
declare -A taken # "<measure>/<server>" -> the figures of the rounds so far
# The If-None-Match header that names the current tag of `path` on server $1 at the current core
# count; asked anew for each run, as a server started again draws another key for its tags.
current_tag_header() {
    local tag
    tag=$(curl -sI --max-time "$TRANSFER_TIMEOUT" "http://127.0.0.1:${port_of[$1@$cores]}$2" |
        awk -F': ' 'tolower($1) == "etag" { sub(/\r$/, "", $2); print $2 }')
    echo "If-None-Match: ${tag:-none}"
}

# Checks each server's answer to `path`, and that of the run beside them, before its rounds.
begin_measure() {
    local key=$1 path=$2 status=$3 size=$4 s beside
    for s in tandrel $peers; do
        ensure_up "$s" "$key"
        probe "$key/$s" "http://127.0.0.1:${port_of[$s@$cores]}$path" "$status" "$size"
        taken[$key/$s]=""
    done
    beside=${beside_of[${key%@*}]:-}
    [ -n "$beside" ] || return 0
    read -r s path status <<<"$beside"
    ensure_up "$s" "$key"
    probe "$key/$s" "http://127.0.0.1:${port_of[$s@$cores]}$path" "$status" "" \
        "$(current_tag_header "$s" "$path")"
    taken[$key/$s]=""
}
keep_median() {
    local key=$1 s beside=${beside_of[${1%@*}]:-}
    for s in tandrel $peers ${beside%% *}; do
        # shellcheck disable=SC2086
        fig[$key/$s]=$(median ${taken[$key/$s]})
    done
}

# A load measure at every core count; a round takes the counts in turn and every server in turn
# at each, so that the drift stays out of the gains from one count to another too.
wrk_measure() {
    local name=$1 path=$2 status=$3 size=$4 conns=${per_thread[$1]} secs s r m e res round n key
    local serving
    serving=$(peers_of "$name")
    # For this measure and the functions it calls.
    local peers=$serving
    secs=$(seconds_for "$name")
    secs=$((secs / rounds > 0 ? secs / rounds : 1))
    for n in "${core_counts[@]}"; do
        use_cores "$n"
        begin_measure "$name@$n" "$path" "$status" "$size"
    done
    for ((round = 1; round <= rounds; round++)); do
        for n in "${core_counts[@]}"; do
            use_cores "$n"
            key=$name@$n
            for s in tandrel $peers; do
                ensure_up "$s" "$key"
                log "$key: $s, wrk $(wrk_flags "$conns" "$n") -d${secs}s $path" \
                    "(round $round of $rounds)"
                res=$(run_wrk "$conns" "$secs" "http://127.0.0.1:${port_of[$s@$n]}$path" \
                    "${pipeline_of[$name]:-1}" "${field_of[$name]:-}")
                read -r r m e <<<"$res"
                ((e == 0)) || notes+=("$key/$s: $e socket errors or timeouts during round $round")
                [ "${unit_of[$name]}" = req/s ] || r=$m
                taken[$key/$s]+=" $r"
            done
            [ -z "${beside_of[$name]:-}" ] || beside_run "$name" "$n" "$conns" "$secs" "$round"
        done
    done
    for n in "${core_counts[@]}"; do keep_median "$name@$n"; done
    use_cores "$first_cores"
}

# The listing with Accept-Encoding: gzip, tandrel with --compress beside nginx's autoindex with
# gzip on; lighttpd's dir-listing compresses nothing without mod_deflate, and an earlier tandrel
# may not know the option, so they sit this one out. tandrel's instances start afresh with the
# option, and end with the measure. Each server's compressed page is fetched once for its bytes.
gzlisting_measure() {
    local path=$1 all_peers=$peers n s got
    [[ " $peers " == *" nginx "* ]] && peers=nginx || peers=""
    for n in "${core_counts[@]}"; do
        [ -z "${pid_of[tandrel@$n]:-}" ] || stop_pid "${pid_of[tandrel@$n]}"
        unset "pid_of[tandrel@$n]"
    done
    tandrel_extra=(--compress)
    wrk_measure gzlisting "$path" 200 ""
    for s in tandrel $peers; do
        got=$(curl -s -o /dev/null --max-time "$TRANSFER_TIMEOUT" -H "${field_of[gzlisting]}" \
            -w '%{size_download} %header{content-encoding}' \
            "http://127.0.0.1:${port_of[$s@$first_cores]}$path" || true)
        fig[gzlisting/bytes/$s]=${got%% *}
        if [ "${got#* }" != gzip ]; then
            wrong[gzlisting/bytes/$s]=1
            notes+=("gzlisting/$s: the page came with content-encoding '${got#* }', not gzip")
        fi
    done
    for n in "${core_counts[@]}"; do
        [ -z "${pid_of[tandrel@$n]:-}" ] || stop_pid "${pid_of[tandrel@$n]}"
        unset "pid_of[tandrel@$n]"
    done
    tandrel_extra=()
    gz_peers=$peers
    peers=$all_peers
}

# The run beside load measure $1's servers at $2 cores, in round $5 (see beside_of).
beside_run() {
    local name=$1 n=$2 conns=$3 secs=$4 round=$5 key=$1@$2 s path status asked r e
    read -r s path status <<<"${beside_of[$name]}"
    ensure_up "$s" "$key"
    asked=$(current_tag_header "$s" "$path")
    log "$key: $s, wrk $(wrk_flags "$conns" "$n") -d${secs}s $path, $asked" \
        "(round $round of $rounds)"
    read -r r _ e <<<"$(run_wrk "$conns" "$secs" "http://127.0.0.1:${port_of[$s@$n]}$path" 1 \
        "$asked")"
    ((e == 0)) || notes+=("$key/$s: $e socket errors or timeouts during round $round")
    taken[$key/$s]+=" $r"
}

# One download of `path` from server $1 by curl, or by a client that receives into a single 1 MiB
# buffer ("stream"); prints the bytes received and MB/s.
download_once() {
    local s=$1 key=$2 path=$3 port=${port_of[$1@$cores]} got
    if [ "$key" = stream ]; then
        on_client timeout "$TRANSFER_TIMEOUT" python3 "$repo/bench/recv_client.py" \
            127.0.0.1 "$port" "$path" "$TRANSFER_TIMEOUT" || die "recv client failed"
    else
        got=$(on_client curl -s -o /dev/null --max-time "$TRANSFER_TIMEOUT" \
            -w '%{size_download} %{speed_download}' "http://127.0.0.1:$port$path") ||
            die "curl failed"
        awk -v b="${got% *}" -v r="${got#* }" 'BEGIN { printf "%s %.0f\n", b, r / 1e6 }'
    fi
}

# Downloads of the cached big file, one per server and round: "big" with curl, "stream" with the
# 1 MiB-buffer client.
download_measure() {
    local key=$1 path=$2 size=$3 s got round serving
    serving=$(peers_of "$key")
    local peers=$serving
    begin_measure "$key" "$path" 200 "$size"
    for ((round = 1; round <= rounds; round++)); do
        for s in tandrel $peers; do
            ensure_up "$s" "$key"
            log "$key: $s, one download of $path (round $round of $rounds)"
            got=$(download_once "$s" "$key" "$path") || die "the download from $s failed"
            [ "${got% *}" = "$size" ] || { wrong[$key/$s]=1; notes+=("$key/$s: received ${got% *} bytes, not $size"); }
            taken[$key/$s]+=" ${got#* }"
        done
    done
    keep_median "$key"
}

# Wall time of a shell pipeline in seconds.
time_pipeline() {
    local t0 t1
    t0=$(date +%s%N)
    (cd "$www" && eval "$1") || die "pipeline failed: $1"
    t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }'
}

zip_measure() {
    local tree=$1 bytes=$2 url got secs
    ensure_up tandrel zip
    url="http://127.0.0.1:${port_of[tandrel@$cores]}/*/$tree"
    log "zip: warming the page cache with the tree"
    (cd "$www" && tar -cf - "$tree" | cat >/dev/null)
    probe "zip/tandrel" "$url" 200
    log "zip: tandrel, one curl of /*/$tree"
    got=$(on_client curl -s -o /dev/null --max-time "$TRANSFER_TIMEOUT" -w '%{time_total}' \
        "$url") || die "curl failed"
    fig[zip/tandrel]=$(awk -v b="$bytes" -v t="$got" 'BEGIN { printf "%.0f", b / t / 1e6 }')
    log "zip: bsdtar writing a stored ZIP through a pipe"
    secs=$(time_pipeline "taskset -c $server_cpu bsdtar --format zip --options zip:compression=store -cf - '$tree' | taskset -c $client_cpu cat >/dev/null")
    fig[zip/bsdtar]=$(awk -v b="$bytes" -v t="$secs" 'BEGIN { printf "%.0f", b / t / 1e6 }')
    log "zip: tar through a pipe (the read limit)"
    secs=$(time_pipeline "taskset -c $server_cpu tar -cf - '$tree' | taskset -c $client_cpu cat >/dev/null")
    fig[zip/tar]=$(awk -v b="$bytes" -v t="$secs" 'BEGIN { printf "%.0f", b / t / 1e6 }')
}

# The bytes that process $1 took with read(2), pread(2), readv(2) and sendfile(2), from files and
# pipes alike. tandrel receives from its sockets with recvmsg(2), which is not counted here, so
# over one answer the growth is what that answer read from the served files.
# Nothing once the process has ended.
rchar_of() { awk '$1 == "rchar:" { print $2 }' "/proc/$1/io" 2>/dev/null || true; }

# One GET of path $2 from the tandrel run $1 into /dev/null, with the further arguments given to
# curl; prints "status|bytes|seconds to the first byte|seconds in all|content-length|etag", the
# header fields empty where absent.
zip_get() {
    local name=$1 path=$2
    shift 2
    on_client curl -s -o /dev/null --max-time "$TRANSFER_TIMEOUT" "$@" \
        -w '%{http_code}|%{size_download}|%{time_starttransfer}|%{time_total}|%header{content-length}|%header{etag}' \
        "http://127.0.0.1:${port_of[$name]}$path" || true
}

# A download of the ZIP at $3 resumed at 90% of its length from the tandrel run $1, as curl -C -
# or a browser resumes it: HEAD for the length and the tag, then a GET of the rest with Range and
# If-Range. Adds to the rounds of $2 the milliseconds to the first byte and the MB (10^6) that the
# server read from files for the answer.
zip_resume() {
    local name=$1 key=$2 path=$3 pid=${pid_of[$1]} status size first total length tag part from
    local before after
    IFS='|' read -r status size first total length tag <<<"$(zip_get "$name" "$path" -I)"
    if [ "$status" != 200 ] || [ -z "$length" ] || [ -z "$tag" ]; then
        wrong[$key/first]=1 wrong[$key/read]=1
        notes+=("$key: HEAD answered ${status:-nothing} with length '${length}' and tag '${tag}'")
        return 0
    fi
    from=$((length * 9 / 10))
    before=$(rchar_of "$pid")
    IFS='|' read -r status size first total part _ <<<"$(zip_get "$name" "$path" \
        -H "Range: bytes=$from-" -H "If-Range: $tag")"
    after=$(rchar_of "$pid")
    if [ "$status" != 206 ] || [ "$size" != $((length - from)) ] || [ "$part" != "$size" ]; then
        wrong[$key/first]=1 wrong[$key/read]=1
        notes+=("$key: answered ${status:-nothing} with $size bytes where 206 with $((length - from)) was expected")
    fi
    if [ -z "$before" ] || [ -z "$after" ]; then
        wrong[$key/read]=1
        notes+=("$key: the server ended during the request")
        return 0
    fi
    taken[$key/first]+=" $(awk -v t="$first" 'BEGIN { printf "%.3f", t * 1000 }')"
    taken[$key/read]+=" $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')"
}

# The ZIP with --ranges beside the ZIP without it, in interleaved rounds: the first byte and the
# rate of a whole download from a tandrel without --ranges and from one with it, then a download
# resumed at 90% from that same server, which has just sent the whole archive and remembers the
# CRCs of its files, and from one started afresh, which remembers none.
zipranges_measure() {
    local tree=$1 bytes=$2 path="/*/$1" name key round status size first total length tag newest pause
    local -A said=([plain]="without --ranges" [ranges]="with --ranges")
    start_tandrel zip-plain "$run_dir/zip-plain.out"
    start_tandrel zip-ranges "$run_dir/zip-ranges.out" "$bin" "" --ranges
    log "zipranges: warming the page cache with the tree"
    (cd "$www" && tar -cf - "$tree" | cat >/dev/null)
    # tandrel remembers no CRC of a file whose status changed less than two seconds before it was
    # read, and the fixtures may have just been written.
    newest=$(find "$www/$tree" -printf '%C@\n' | sort -n | tail -1)
    pause=$(awk -v n="$newest" -v now="$(date +%s.%N)" -v s="$ZIP_SETTLE" \
        'BEGIN { d = n + s - now; printf "%.3f", (d > 0 ? d : 0) }')
    log "zipranges: leaving the tree alone for ${pause}s more"
    sleep "$pause"
    for key in zipranges/first/plain zipranges/first/ranges zipranges/rate/plain \
        zipranges/rate/ranges zipresume/remembered/first zipresume/remembered/read \
        zipresume/forgotten/first zipresume/forgotten/read; do
        taken[$key]=""
    done
    for ((round = 1; round <= rounds; round++)); do
        for name in plain ranges; do
            log "zipranges: one curl of $path, ${said[$name]} (round $round of $rounds)"
            IFS='|' read -r status size first total length tag <<<"$(zip_get "zip-$name" "$path")"
            if [ "$status" != 200 ] || { [ "$name" = ranges ] && [ "$size" != "$length" ]; }; then
                wrong[zipranges/first/$name]=1 wrong[zipranges/rate/$name]=1
                notes+=("zipranges/$name: answered ${status:-nothing} with $size bytes and content-length '$length'")
            fi
            taken[zipranges/first/$name]+=" $(awk -v t="$first" 'BEGIN { printf "%.3f", t * 1000 }')"
            taken[zipranges/rate/$name]+=" $(awk -v b="$bytes" -v t="$total" 'BEGIN { printf "%.0f", (t > 0 ? b / t / 1e6 : 0) }')"
        done
        log "zipranges: resumed at 90%, the CRCs remembered (round $round of $rounds)"
        zip_resume zip-ranges zipresume/remembered "$path"
        [ -z "${pid_of[zip-fresh]:-}" ] || stop_pid "${pid_of[zip-fresh]}"
        start_tandrel zip-fresh "$run_dir/zip-fresh.out" "$bin" "" --ranges
        log "zipranges: resumed at 90% from a fresh server, the CRCs forgotten (round $round of $rounds)"
        zip_resume zip-fresh zipresume/forgotten "$path"
    done
    for key in zipranges/first/plain zipranges/first/ranges zipresume/remembered/first \
        zipresume/remembered/read zipresume/forgotten/first zipresume/forgotten/read; do
        # A state that gave no figure in any round (a HEAD without a length) shows none.
        # shellcheck disable=SC2086
        [ -z "${taken[$key]}" ] || fig[$key]=$(median_to 1 ${taken[$key]})
    done
    for key in zipranges/rate/plain zipranges/rate/ranges; do
        # shellcheck disable=SC2086
        fig[$key]=$(median ${taken[$key]})
    done
    for name in zip-plain zip-ranges zip-fresh; do
        stop_pid "${pid_of[$name]}"
    done
}

# Holds $idle_conns keep-alive connections after one request each and reads how much the
# server's resident memory grew, per connection.
idle_measure() {
    local s port before after line alive
    for s in tandrel $(peers_of idle); do
        # A fresh server, so that heap left over from earlier loads cannot hide the growth;
        # one request first, so that what is set up on first use is not counted as growth.
        restart "$s" idle
        port=${port_of[$s@$cores]}
        curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/1k.bin" || true
        log "idle: $s, $idle_conns keep-alive connections"
        before=$(status_kib VmRSS "${pid_of[$s@$cores]}")
        # Two FIFOs opened read-write on this side so that no open waits for the client; every
        # read from it has a deadline.
        rm -f "$run_dir/idle.in" "$run_dir/idle.out"
        mkfifo "$run_dir/idle.in" "$run_dir/idle.out"
        taskset -c "$client_cpu" python3 "$repo/bench/hold_idle.py" 127.0.0.1 "$port" \
            /1k.bin "$idle_conns" "$IDLE_HOLD" <"$run_dir/idle.in" >"$run_dir/idle.out" &
        local idle_pid=$! in out
        started+=("$idle_pid")
        exec {out}<>"$run_dir/idle.in" {in}<>"$run_dir/idle.out"
        line=""
        read -r -t "$IDLE_SETUP_TIMEOUT" -u "$in" line || true
        if [ "$line" != "held $idle_conns" ]; then
            notes+=("idle/$s: ${line:-no answer from the idle client}")
            fig[idle/$s]="-"
        else
            # The last answers are written; give the server a moment to settle its buffers.
            sleep 1
            after=$(status_kib VmRSS "${pid_of[$s@$cores]}")
            echo check >&"$out"
            read -r -t 60 -u "$in" alive || true
            [ "$alive" = "alive $idle_conns" ] ||
                notes+=("idle/$s: ${alive:-no count}; the server closed some idle connections")
            fig[idle/$s]=$(awk -v a="$after" -v b="$before" -v n="$idle_conns" \
                'BEGIN { printf "%.2f", (a - b) / n }')
        fi
        eval "exec $out>&- $in<&-"
        stop_pid "$idle_pid"
    done
}

# tandrel alone at the largest core count, on the 404 answer (the most lines a second), with
# --log-file on a tmpfs and stdout to a file: the file must get every line at full rate, and the
# log file writer's CPU time per line is what a line costs it. The peak resident size shows the
# bounds on the output hold.
logfile_measure() {
    local n=${core_counts[-1]} secs name log out r m e res hwm lines left task ticks=0
    secs=$(seconds_for logfile)
    use_cores "$n"
    name=tandrel-logfile
    log=$(mktemp -d /dev/shm/tandrel-bench-log.XXXXXX)/requests.log
    out=$run_dir/$name.out
    log "logfile: tandrel$(at_cores "$n") with --log-file on a tmpfs"
    start_tandrel "$name" "$out" "$bin" "$log"
    probe "logfile" "http://127.0.0.1:${port_of[$name]}/no-such-file" 404 ""
    res=$(run_wrk "${per_thread[logfile]}" "$secs" "http://127.0.0.1:${port_of[$name]}/no-such-file")
    read -r r m e <<<"$res"
    ((e == 0)) || notes+=("logfile: $e socket errors or timeouts during the load")
    hwm=$(status_kib VmHWM "${pid_of[$name]}")
    sleep 1
    lines=$(grep -ac -- ' --> GET ' "$log" || true)
    left=$(grep -a -- ' not written: the log file did not keep up' "$log" | head -3 || true)
    for task in /proc/"${pid_of[$name]}"/task/*; do
        [ "$(cat "$task/comm" 2>/dev/null)" = "log file" ] || continue
        ticks=$(awk '{ print $14 + $15 }' "$task/stat")
    done
    fig[logfile]=$r
    fig[logfile/us]=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v l="$lines" \
        'BEGIN { if (l > 0) printf "%.3f", t / hz / l * 1e6; else print "-" }')
    details+=("log file on a tmpfs: $r req/s, $lines request lines in the file, peak RSS $((hwm / 1024)) MiB, log file writer ${fig[logfile/us]} us of CPU per line${left:+; LEFT OUT: $left}")
    [ -z "$left" ] || notes+=("logfile: the log file did not get every line: $left")
    stop_all
    rm -rf "$(dirname "$log")"
    use_cores "$first_cores"
}

# tandrel alone, once per destination of its stdout, on the 1 KiB file.
logger_measure() {
    local secs mode name out r m e res hwm l0 l1 end
    secs=$(seconds_for logger)
    for mode in null file pipe tmux; do
        name=tandrel-$mode
        case "$mode" in
        null) out=/dev/null ;;
        file) out=$run_dir/$name.out ;;
        *) out=$mode ;;
        esac
        log "logger: tandrel with stdout to $mode"
        start_tandrel "$name" "$out"
        probe "logger/$mode" "http://127.0.0.1:${port_of[$name]}/1k.bin" 200 1024
        res=$(run_wrk "${per_thread[logger]}" "$secs" "http://127.0.0.1:${port_of[$name]}/1k.bin")
        read -r r m e <<<"$res"
        ((e == 0)) || notes+=("logger/$mode: $e socket errors or timeouts during the load")
        hwm=$(status_kib VmHWM "${pid_of[$name]}")
        fig[logger/$mode]=$r
        local extra="peak RSS $((hwm / 1024)) MiB"
        if [ "$mode" = file ]; then
            # Request lines still queued in the server when the load ended show how far its
            # output falls behind; the status line redraws go on for ever and are not counted.
            l0=$(grep -ac -- ' --> GET ' "$out" || true)
            l1=$l0
            end=$((SECONDS + DRAIN_DEADLINE))
            while ((SECONDS < end)); do
                sleep 0.5
                local now
                now=$(grep -ac -- ' --> GET ' "$out" || true)
                ((now > l1)) || break
                l1=$now
            done
            extra+=", $l1 request lines, $((l1 - l0)) of them written after the load ended"
        fi
        details+=("stdout to $mode: $r req/s, $extra")
        stop_all
    done
}

# ---------------------------------------------------------------- the run

log "setting up and building"
"$repo/scripts/setup.sh" bench >&2
# Only the server is needed here: tests that do not build must not hold up a measurement.
[ -n "${TANDREL_BIN:-}" ] || TANDREL_BUILD_DIR=$build_dir "$repo/scripts/build.sh" -DBUILD_TESTING=OFF
[ -x "$bin" ] || die "no tandrel binary at $bin"
if [[ " $peers " == *" bare "* ]]; then
    mkdir -p "$bench_dir"
    g++ -O2 -std=c++20 -pthread -o "$bare_bin" "$repo/bench/bare_loop.cpp" ||
        die "bench/bare_loop.cpp did not build"
fi

# One descriptor per idle connection, on the client's side and the server's.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > idle_conns + 200)) || die "open-files limit $(ulimit -n) is too low for $idle_conns idle connections"

log "fixtures in $bench_dir"
fixtures=$(python3 "$repo/bench/make_fixtures.py" "$bench_dir" --big-mib "$big_mib" \
    --list-files "$list_files" --tree-mib "$tree_mib" --tree-files "$tree_files") ||
    die "the fixtures could not be written"
www=${fixtures%%$'\n'*}
big=big-${big_mib}m.bin
list=list-$list_files
tree=tree-${tree_mib}m-$tree_files
tree_bytes=$((tree_mib * 1024 * 1024))
run_dir=$bench_dir/run
rm -rf "$run_dir"
mkdir -p "$run_dir" "$bench_dir/results"

has tiny && wrk_measure tiny /no-such-file 404 ""
has small && wrk_measure small /1k.bin 200 1024
has pipelined && wrk_measure pipelined /1k.bin 200 1024
has medium && wrk_measure medium /1m.bin 200 1048576
if has big; then
    log "big: warming the page cache with $big"
    cat "$www/$big" >/dev/null
    download_measure big "/$big" $((big_mib * 1024 * 1024))
fi
if has stream; then
    has big || cat "$www/$big" >/dev/null
    download_measure stream "/$big" $((big_mib * 1024 * 1024))
fi
has listing && wrk_measure listing "/$list/" 200 ""
gz_peers=""
has gzlisting && gzlisting_measure "/$list/"
has zip && zip_measure "$tree" "$tree_bytes"
has zipranges && zipranges_measure "$tree" "$tree_bytes"
has idle && idle_measure
stop_all
has logger && logger_measure
has logfile && logfile_measure

# ---------------------------------------------------------------- the table

rows=()  # measure, unit, tandrel's figure, peer, peer's figure, better ("high" or "low")
gains=() # the same for the gains from the first core count to the others
# Appends a line to the table named $1.
row() {
    local -n table=$1
    table+=("$2"$'\t'"$3"$'\t'"$4"$'\t'"$5"$'\t'"$6"$'\t'"$7")
}
# The peers in the rows of measure $1; without any, each row still shows tandrel's figure.
table_peers_of() {
    local kept
    kept=$(peers_of "$1")
    echo "${kept:--}"
}
# A row per peer with tandrel's figure of measure $3 (with its core count, "small@4") and the
# peer's.
peer_rows() {
    local label=$1 unit=$2 key=$3 better=${4:-high} s
    for s in $(table_peers_of "${key%@*}"); do
        row rows "$label" "$unit" "$(mark "$key/tandrel" "${fig[$key/tandrel]:-}")" \
            "$s" "$(mark "$key/$s" "${fig[$key/$s]:-}")" "$better"
    done
}
# The rows of a load measure, one set per core count.
load_rows() {
    local n
    for n in "${core_counts[@]}"; do
        peer_rows "${label_of[$1]}$(at_cores "$n"), wrk $(wrk_flags "${per_thread[$1]}" "$n")" \
            "${unit_of[$1]}" "$1@$n"
    done
}
# Server $2's figure of load measure $1 at $3 cores over its figure at the first count, marked
# when either figure is.
gain() {
    local a=$1@$first_cores/$2 b=$1@$3/$2
    awk -v a="${fig[$a]:-}" -v b="${fig[$b]:-}" \
        'BEGIN { if (a + 0 > 0 && b != "") printf "%.2f", b / a }'
    [ -z "${wrong[$a]:-}${wrong[$b]:-}" ] || printf '!'
}

load_rows tiny
if has tiny; then
    for n in "${core_counts[@]}"; do
        row rows "304 of a 1 KiB file, --ranges$(at_cores "$n"), wrk $(wrk_flags "${per_thread[tiny]}" "$n")" \
            "req/s" "$(mark "tiny@$n/ranged" "${fig[tiny@$n/ranged]:-}")" \
            "tandrel's 404 answer" "$(mark "tiny@$n/tandrel" "${fig[tiny@$n/tandrel]:-}")" high
    done
fi
load_rows small
load_rows pipelined
load_rows medium
peer_rows "$big_mib MiB cached file$(at_cores "$first_cores"), one curl" "MB/s" big
peer_rows "$big_mib MiB cached file$(at_cores "$first_cores"), 1 MiB-buffer client" "MB/s" stream
load_rows listing
if has gzlisting; then
    for n in "${core_counts[@]}"; do
        for s in ${gz_peers:--}; do
            row rows "${label_of[gzlisting]}$(at_cores "$n"), wrk $(wrk_flags \
                "${per_thread[gzlisting]}" "$n")" req/s "$(mark "gzlisting@$n/tandrel" "${fig[gzlisting@$n/tandrel]:-}")" \
                "$s" "$(mark "gzlisting@$n/$s" "${fig[gzlisting@$n/$s]:-}")" high
        done
    done
    for s in ${gz_peers:--}; do
        row rows "compressed listing page of $list_files files" bytes \
            "$(mark gzlisting/bytes/tandrel "${fig[gzlisting/bytes/tandrel]:-}")" \
            "$s" "$(mark "gzlisting/bytes/$s" "${fig[gzlisting/bytes/$s]:-}")" low
    done
fi
for s in bsdtar tar; do
    row rows "ZIP of $tree_mib MiB in $tree_files files$(at_cores "$first_cores")" "MB/s" \
        "$(mark zip/tandrel "${fig[zip/tandrel]:-}")" "$s" "${fig[zip/$s]:-}" high
done
zip_label="ZIP of $tree_mib MiB in $tree_files files$(at_cores "$first_cores")"
row rows "$zip_label with --ranges, first byte" "ms" \
    "$(mark zipranges/first/ranges "${fig[zipranges/first/ranges]:-}")" "without --ranges" \
    "$(mark zipranges/first/plain "${fig[zipranges/first/plain]:-}")" low
row rows "$zip_label with --ranges" "MB/s" \
    "$(mark zipranges/rate/ranges "${fig[zipranges/rate/ranges]:-}")" "without --ranges" \
    "$(mark zipranges/rate/plain "${fig[zipranges/rate/plain]:-}")" high
for what in "first byte|first|ms" "read from files|read|MB"; do
    IFS='|' read -r said part unit <<<"$what"
    row rows "ZIP resumed at 90%, CRCs remembered: $said" "$unit" \
        "$(mark "zipresume/remembered/$part" "${fig[zipresume/remembered/$part]:-}")" \
        "CRCs forgotten" "$(mark "zipresume/forgotten/$part" "${fig[zipresume/forgotten/$part]:-}")" low
done
peer_rows "memory per idle keep-alive conn ($idle_conns)$(at_cores "$first_cores")" "KiB" idle low
logger_label="1 KiB file$(at_cores "$first_cores"), -c$((per_thread[logger] * first_cores))"
for mode in file pipe tmux; do
    row rows "$logger_label, stdout to $mode" "req/s" \
        "$(mark "logger/$mode" "${fig[logger/$mode]:-}")" \
        "stdout to /dev/null" "$(mark logger/null "${fig[logger/null]:-}")" high
done
logfile_label="404 answer$(at_cores "${core_counts[-1]}"), --log-file on a tmpfs"
row rows "$logfile_label" "req/s" "$(mark logfile "${fig[logfile]:-}")" "" "" high
row rows "$logfile_label: log file writer" "us/line" "${fig[logfile/us]:-}" "" "" low
for m in tiny small pipelined medium listing; do
    has "$m" || continue
    for n in "${core_counts[@]:1}"; do
        for s in $(table_peers_of "$m"); do
            row gains "${label_of[$m]}, $first_cores to $n cores" "gain" \
                "$(gain "$m" tandrel "$n")" "$s" "$(gain "$m" "$s" "$n")" high
        done
    done
done

# Prints the lines of a table in columns, with tandrel's ratio to each peer; the first column
# widens for the longest label.
print_table() {
    printf '%s\n' "$@" | awk -F'\t' '
        $3 == "" && $5 == "" { next }
        { line[++n] = $0; if (length($1) > w) w = length($1) }
        END {
            if (w < 42) w = 42
            f = "%-" w "s %-6s %10s   %-20s %10s  %s\n"
            printf f, "measure", "unit", "tandrel", "beside", "figure", "tandrel/beside"
            for (i = 1; i <= n; i++) {
                split(line[i], c, "\t")
                t = c[3]; p = c[5]; sub(/!$/, "", t); sub(/!$/, "", p)
                ratio = "-"
                if (t != "" && t != "-" && p != "" && p != "-" && p + 0 > 0)
                    ratio = sprintf("%.2f", t / p)
                if (ratio != "-" && c[6] == "low") ratio = ratio " (lower is better)"
                m = (c[1] == last) ? "" : c[1]; last = c[1]
                u = (m == "") ? "" : c[2]
                tv = (m == "") ? "" : c[3]
                printf f, m, u, tv, c[4], c[5], ratio
            }
        }'
}

layout=""
for n in "${core_counts[@]}"; do
    [ "${core_counts[*]}" = 1 ] || layout+="$(cores_word "$n"): "
    layout+="servers on CPU ${server_cpus[$n]}, load on CPU ${client_cpus[$n]}; "
done
result=$bench_dir/results/$(date +%Y%m%d-%H%M%S).txt
{
    echo "tandrel $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?')," \
        "$(date '+%Y-%m-%d %H:%M'), $(nproc) CPUs ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo))"
    echo "${layout}medians of $rounds rounds, servers in turn;" \
        "$(nginx -v 2>&1 | sed 's/.*: //'), $(lighttpd -v | awk '{ print $1 }')"
    echo
    print_table ${rows[@]+"${rows[@]}"}
    if ((${#core_notes[@]})); then
        echo
        printf '%s\n' "${core_notes[@]}"
    fi
    if ((${#gains[@]})); then
        echo
        echo "Gain from $first_cores to N cores (figure at N / figure at $first_cores);" \
            "tandrel/beside is tandrel's gain over the peer's:"
        print_table "${gains[@]}"
    fi
    if ((${#details[@]})); then
        echo
        echo "tandrel's output while loaded with the 1 KiB file:"
        printf '  %s\n' "${details[@]}"
    fi
    if ((${#notes[@]})); then
        echo
        echo "Problems (! marks a figure from a server that did not give the expected answer):"
        printf '  %s\n' "${notes[@]}"
    fi
} | tee "$result"
log "results saved in $result"

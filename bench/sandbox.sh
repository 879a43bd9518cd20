#!/bin/sh
# ov-sandbox under load: the program pinned to core 0, the load generator on core 1, each of its
# connections kept alive through the proxy (CONNECT, then TLS with the sandbox's CA) and
# repeating one request. Prints the requests per second.
#   bench/sandbox.sh [build-dir] [program]
#     build-dir  defaults to build/bench (cmake --preset bench); holds bench/sandbox_load
#     program    the sandbox to load, default <build-dir>/bench/sandbox_bench_server (the core
#                with a trivial service); give <build-dir>/ov-sandbox for the real one
#   Environment: THREADS (4), DURATION (5 seconds), HOST (graph.microsoft.com; "direct" for TLS straight
#   to the sandbox's own address), METHOD (GET), REQUEST_PATH (/v1.0/me), HEADERS (one header
#   a line), BODY, BODY_FILE, ARGS (more arguments for the program, e.g. a --config).
set -eu
. "$(dirname "$0")/lib.sh"
program=${2:-$build/bench/sandbox_bench_server}
threads=${THREADS:-4}
seconds=${DURATION:-5}
host=${HOST:-graph.microsoft.com}
method=${METHOD:-GET}
path=${REQUEST_PATH:-/v1.0/me}

[ -x "$program" ] || fail "no program at $program"
[ -x "$build/bench/sandbox_load" ] || fail "build sandbox_load first"

# shellcheck disable=SC2086
start_sandbox --wrap "taskset -c 0" "$program" ${ARGS:-}

set -- --port "$sandbox_port" --ca "$sandbox_ca" --threads "$threads" --seconds "$seconds" --method "$method" \
  --path "$path"
if [ "$host" = direct ]; then set -- "$@" --direct; else set -- "$@" --host "$host"; fi
if [ -n "${HEADERS:-}" ]; then
  printf '%s\n' "$HEADERS" >"$work/headers"
  while IFS= read -r header; do
    [ -n "$header" ] && set -- "$@" --header "$header"
  done <"$work/headers"
fi
[ -n "${BODY:-}" ] && set -- "$@" --body "$BODY"
[ -n "${BODY_FILE:-}" ] && set -- "$@" --body-file "$BODY_FILE"

echo "sandbox: $program on core 0; load: $threads connection(s) on core 1, $method $host$path"
taskset -c 1 "$build/bench/sandbox_load" "$@"

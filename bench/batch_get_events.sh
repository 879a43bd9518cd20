#!/bin/sh
# A whole "msgraph batchGetEvents" run against a local fake of Graph's $batch endpoint
# (fake_graph), with 5 000 event ids (250 batches of 20, answers of about 8 MB in all) and, for
# the floor, with one id. Prints the peak resident set size of each (GNU time's %M, the largest of RUNS runs)
# and the wall time of each (hyperfine). The token is handed over in the data, so the runs make
# one HTTPS request each.
#   bench/batch_get_events.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 10) sets the timed runs.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-10}
command -v hyperfine >/dev/null || fail "hyperfine is not installed"
[ -x /usr/bin/time ] || fail "GNU time (/usr/bin/time) is not installed"

start_fake_graph
graph_batch_payload 5000 "$work/many.json"
graph_batch_payload 1 "$work/one.json"

run() { "$build/bench/ov_cli_graph_bench" "$login_base" "$graph_origin" "$ca" --payload-file "$1"; }

# Each run must really read every event before it is measured.
for n in 5000 1; do
  file=$work/many.json
  [ "$n" -eq 1 ] && file=$work/one.json
  run "$file" >"$work/out"
  head -c 80 "$work/out" | grep -q '^{"success":true,"message":"Batch events processed successfully","answer":{' ||
    fail "the $n-id run did not succeed: $(head -c 300 "$work/out")"
  got=$(grep -o '"subject":"Planning"' "$work/out" | wc -l)
  [ "$got" -eq "$n" ] || fail "the $n-id run printed $got events"
  echo "$n ids: answer $(wc -c <"$work/out") bytes printed, payload $(wc -c <"$file") bytes"
done

peak() { # file
  max=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    kb=$(/usr/bin/time -f %M "$build/bench/ov_cli_graph_bench" "$login_base" "$graph_origin" "$ca" --payload-file "$1" 2>&1 >/dev/null)
    [ "$kb" -gt "$max" ] && max=$kb
    i=$((i + 1))
  done
  echo "$max"
}
echo "peak RSS: 5000 ids $(peak "$work/many.json") KiB, 1 id $(peak "$work/one.json") KiB (largest of $runs runs)"

hyperfine -N --warmup 2 --runs "$runs" \
  -n batchGetEvents_5000 "$build/bench/ov_cli_graph_bench $login_base $graph_origin $ca --payload-file $work/many.json" \
  -n batchGetEvents_1 "$build/bench/ov_cli_graph_bench $login_base $graph_origin $ca --payload-file $work/one.json"

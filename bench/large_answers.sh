#!/bin/sh
# What large answers cost through the command, each run a fresh process as the product starts it,
# against fake_graph with the token handed over in the data (one HTTPS exchange per request):
#  - CPU: a msgraph getEvent of one large event (EVENT_MIB MiB, default 40: an HTML body of
#    BODY_PERCENT per cent of that, default 10, the rest attendees), the whole run's user+system
#    time and peak resident size, against Debian's
#    python3 doing json.loads plus json.dumps of the same text (the process time of that work
#    alone), one of each in turn for ROUNDS rounds (bench/json_cpu_pairs.py). The aim: the
#    command at most 0.4 times Python.
#  - memory: a msgraph batchGetEvents of EVENTS events (default 4 000) of about EVENT_BYTES bytes
#    (default 2048), in $batch requests of 20: its peak resident size above the floor, the peak of
#    a run that fails at once (an unknown service), over the bytes of the $batch answers. The aim:
#    at most 2.5. The peak of a batch of one event shows what of the floor a run that connects
#    adds (libcurl, OpenSSL, the trust store), which no answer's size changes.
#   bench/large_answers.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# ROUNDS (default 5) sets the CPU rounds, RUNS (default 5) the runs whose peaks are measured.
set -eu
. "$(dirname "$0")/lib.sh"
rounds=${ROUNDS:-5}
runs=${RUNS:-5}
event_mib=${EVENT_MIB:-40}
events=${EVENTS:-4000}
event_bytes=${EVENT_BYTES:-2048}
body_percent=${BODY_PERCENT:-10}
[ -x /usr/bin/time ] || fail "GNU time (/usr/bin/time) is not installed"
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is not installed"

echo "load before: $(uptime)"
start_fake_graph --event-bytes "$event_bytes" --large-event-mib "$event_mib" \
  --large-event-body-percent "$body_percent"
ov_cli="$build/bench/ov_cli_graph_bench"
run() { "$ov_cli" "$login_base" "$graph_origin" "$ca" --payload-file "$1"; }

# ---- CPU: one large event ----
printf '{"service":"msgraph","action":"getEvent","data":{"accessToken":"%s","userID":"ann@example.com","eventID":"bench-large"}}' \
  "$graph_token" >"$work/get.json"
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$work/bundle.pem"
curl -sS --fail --cacert "$work/bundle.pem" -H "Authorization: Bearer $graph_token" \
  -o "$work/event.json" "$graph_origin/v1.0/users/ann@example.com/events/bench-large"
event_size=$(wc -c <"$work/event.json")
# The run must really print the event before it is timed: the whole of it, every attendee.
run "$work/get.json" >"$work/out"
head -c 80 "$work/out" | grep -q '^{"success":true,"message":"Event retrieved successfully","answer":{' ||
  fail "the getEvent run did not succeed: $(head -c 300 "$work/out")"
sent=$(grep -o '"address":"person[0-9]*@example.com"' "$work/event.json" | wc -l)
got=$(grep -o '"address":"person[0-9]*@example.com"' "$work/out" | wc -l)
[ "$sent" -gt 0 ] && [ "$got" -eq "$sent" ] || fail "the getEvent run printed $got of $sent attendees"
/usr/bin/time -f %M -o "$work/time" "$ov_cli" "$login_base" "$graph_origin" "$ca" \
  --payload-file "$work/get.json" >/dev/null
echo "getEvent: event $event_size bytes ($body_percent% body, $sent attendees), printed line" \
  "$(wc -c <"$work/out") bytes, peak RSS $(($(cat "$work/time") / 1024)) MiB"

set -- $(/usr/bin/python3 "$root/bench/json_cpu_pairs.py" "$rounds" "$work/event.json" \
  "$ov_cli" "$login_base" "$graph_origin" "$ca" --payload-file "$work/get.json")
awk -v rounds="$rounds" -v om="$1" -v of="$2" -v pm="$3" -v pf="$4" -v r="$5" 'BEGIN {
  printf "CPU, %d rounds of one run each in turn (median, fastest):\n", rounds
  printf "  ov-cli getEvent, whole run (user+system):  %7.1f ms, %7.1f ms\n", om, of
  printf "  python3 json.loads + json.dumps:           %7.1f ms, %7.1f ms\n", pm, pf
  printf "  ov-cli / Python, median over the rounds: %.2f (aim: at most 0.4): %s\n", r, \
    (r <= 0.4) ? "met" : "NOT met"
}'

# ---- memory: a batch of many events ----
graph_batch_payload "$events" "$work/batch.json"
batch_bytes() {
  curl -sS --fail --cacert "$work/bundle.pem" "$graph_origin/bench/batch-bytes"
}
before=$(batch_bytes)
run "$work/batch.json" >"$work/out"
answers=$(($(batch_bytes) - before))
head -c 80 "$work/out" | grep -q '^{"success":true,"message":"Batch events processed successfully","answer":{' ||
  fail "the batchGetEvents run did not succeed: $(head -c 300 "$work/out")"
got=$(grep -o '"subject":"Planning"' "$work/out" | wc -l)
[ "$got" -eq "$events" ] || fail "the batchGetEvents run printed $got of $events events"

peaks() { # file command...
  : >"$1"
  file=$1
  shift
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f %M -o "$work/time" "$@" >/dev/null
    cat "$work/time" >>"$file"
    i=$((i + 1))
  done
}
peaks "$work/floor" "$ov_cli" "$login_base" "$graph_origin" "$ca" '{"service":"x"}'
graph_batch_payload 1 "$work/one.json"
peaks "$work/one" "$ov_cli" "$login_base" "$graph_origin" "$ca" --payload-file "$work/one.json"
peaks "$work/batch" "$ov_cli" "$login_base" "$graph_origin" "$ca" --payload-file "$work/batch.json"
awk -v n="$events" -v runs="$runs" -v answers="$answers" -v printed="$(wc -c <"$work/out")" \
  -v floor="$(median "$work/floor")" -v one="$(median "$work/one")" -v peak="$(median "$work/batch")" \
  -v top="$(sort -n "$work/batch" | tail -n 1)" 'BEGIN {
  printf "memory, %d runs each (medians; the largest peak in brackets):\n", runs
  printf "  batchGetEvents of %d events: $batch answers %.2f MB (%.0f bytes per event), printed line %.2f MB\n", \
    n, answers / 1e6, answers / n, printed / 1e6
  printf "  peak RSS: floor (unknown service) %.1f MiB, batch of one event %.1f MiB, batch %.1f MiB (%.1f MiB)\n", \
    floor / 1024, one / 1024, peak / 1024, top / 1024
  r = (peak - floor) * 1024 / answers
  printf "  (peak - floor) / answers = %.2f (largest peak: %.2f) (aim: at most 2.5): %s\n", r, \
    (top - floor) * 1024 / answers, (r <= 2.5) ? "met" : "NOT met"
  printf "  above the batch of one event instead: %.2f\n", (peak - one) * 1024 / answers
}'
echo "load after: $(uptime)"

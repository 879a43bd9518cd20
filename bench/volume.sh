#!/bin/sh
# Volume at real latency: ov-sandbox answering every service request after 50 ms, 1 000
# gcalendar getEvents of one event through
#   - one worker, `--stream --parallel 1`,
#   - one worker, `--stream --parallel 16`,
#   - 16 workers of `--stream`, fed the lines round-robin (each its own tokens and connections),
#   - google-auth's AuthorizedSession shared by 16 Python threads (Debian's python3-google-auth
#     on python3-requests), timed as a whole process, as ov-cli is, and in its warm part (after
#     its start, imports, token and first connection),
# and a mixed run of every calendar action of both services through `--parallel 16`. Google's
# per-user quota of the sandbox is turned off (1 000 reads of one user in a minute pass it);
# Graph's limit of 4 requests at once per mailbox stays on.
#   bench/volume.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench); it
#                                  holds ov-cli and ov-sandbox
# COMMANDS (default 1000) sets the getEvents of each side, LATENCY (default 50) the sandbox's
# milliseconds, PARALLEL (default 16) the commands at once, the workers and the threads.
set -eu
. "$(dirname "$0")/lib.sh"
commands=${COMMANDS:-1000}
latency=${LATENCY:-50}
parallel=${PARALLEL:-16}
ov_cli=$build/ov-cli
sandbox=$build/ov-sandbox
[ -x "$ov_cli" ] && [ -x "$sandbox" ] || fail "build ov-cli and ov-sandbox in $build first"
/usr/bin/python3 -c 'import google.auth, requests' 2>/dev/null ||
  fail "python3-google-auth and python3-requests are needed (scripts/install-deps bench)"

start_sandbox "$sandbox" --latency "$latency" --google-calendar-rate 0
eval "$(grep '^export ' "$sandbox_ready")"

awk 'BEGIN { ORS = "" } { printf "%s\\n", $0 }' "$root/tests/fixtures/keys/rsa_pkcs8.pem" >"$work/pem"
key_file=$work/key.json
printf '{"type":"service_account","project_id":"bench","private_key_id":"0123456789abcdef","private_key":"%s","client_email":"bench@bench.iam.gserviceaccount.com","token_uri":"https://oauth2.googleapis.com/token"}\n' \
  "$(cat "$work/pem")" >"$key_file"
key="\"jsonPrivateKeyPath\":\"$key_file\""
graph='"tenantID":"bench.onmicrosoft.com","clientID":"bench-app","clientSecret":"bench-secret"'

# One event to read, made by a single run.
created=$("$ov_cli" "{\"service\":\"gcalendar\",\"action\":\"createEvent\",\"data\":{$key,\"summary\":\"Bench\",\"start\":\"2024-05-01T09:00:00Z\",\"end\":\"2024-05-01T10:00:00Z\"}}")
event_id=$(printf '%s' "$created" | sed -n 's/.*"answer":{.*"id":"\([^"]*\)".*/\1/p')
[ -n "$event_id" ] || fail "could not create the event: $created"
get="{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{$key,\"eventID\":\"$event_id\"}}"
awk -v n="$commands" -v p="$get" 'BEGIN { for (i = 0; i < n; i++) print p }' >"$work/gets"

# Runs a command on the lines of a file; checks one success per line; prints
# "<wall s> <user+system s> <peak RSS KiB>".
timed() { # input-file expected-lines command...
  input=$1 expected=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" <"$input" >"$work/answers"
  [ "$(grep -c '^{"success":true' "$work/answers")" -eq "$expected" ] ||
    fail "$* answered $(grep -c '^{"success":true' "$work/answers") of $expected lines well: $(grep -v '^{"success":true' "$work/answers" | head -n 1)"
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

set -- $(timed "$work/gets" "$commands" "$ov_cli" --stream --parallel 1)
p1_wall=$1 p1_cpu=$2 p1_rss=$3
tokens_before=$(grep -c '"target":"/token"' "$work/state/requests.jsonl" 2>/dev/null || true)
set -- $(timed "$work/gets" "$commands" "$ov_cli" --stream --parallel "$parallel")
pn_wall=$1 pn_cpu=$2 pn_rss=$3
tokens_after=$(grep -c '"target":"/token"' "$work/state/requests.jsonl" 2>/dev/null || true)

# Many workers: the lines dealt round-robin, every worker started at once.
i=0
while [ "$i" -lt "$parallel" ]; do
  awk -v n="$parallel" -v k="$i" 'NR % n == k' "$work/gets" >"$work/share$i"
  i=$((i + 1))
done
cat >"$work/many.sh" <<SCRIPT
i=0
while [ "\$i" -lt $parallel ]; do
  /usr/bin/time -f '%U %S %M' -o "$work/wtime\$i" "$ov_cli" --stream <"$work/share\$i" >"$work/wout\$i" &
  i=\$((i + 1))
done
wait
SCRIPT
start=$(date +%s.%N)
sh "$work/many.sh"
many_wall=$(echo "$(date +%s.%N) - $start" | bc)
cat "$work/wout"* >"$work/answers"
[ "$(grep -c '^{"success":true' "$work/answers")" -eq "$commands" ] || fail "the workers did not answer every line"
many_cpu=$(cat "$work/wtime"* | awk '{ s += $1 + $2 } END { printf "%.2f", s }')
many_rss=$(cat "$work/wtime"* | awk '{ s += $3 } END { print s }')

event_url="https://www.googleapis.com/calendar/v3/calendars/primary/events/$event_id"
# Python's whole process (interpreter start, imports, key, token, first connection, the GETs,
# its exit) as /usr/bin/time sees it, as ov-cli's figures are; and its warm part, timed inside
# after the first GET. The first GET is one more than ov-cli's commands: a whole figure on a par
# would be a little smaller. The Python side is reported as "failed" when it cannot run through
# the sandbox's proxy.
if REQUESTS_CA_BUNDLE=$sandbox_ca /usr/bin/time -f '%e %U %S %M' -o "$work/py_time" \
  /usr/bin/python3 "$root/bench/google_auth_session.py" \
  "$key_file" "$sandbox_ca" "$event_url" "$commands" "$parallel" >"$work/py" 2>"$work/py_err"; then
  set -- $(cat "$work/py")
  py_wall=$1 py_cpu=$2
  set -- $(awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/py_time")
  py_whole_wall=$1 py_whole_cpu=$2 py_rss=$3
else
  echo "the Python session failed: $(tail -n 1 "$work/py_err")" >&2
  py_wall=0 py_cpu=0 py_whole_wall=0 py_whole_cpu=0 py_rss=0
fi

# Every calendar action of both services, mixed.
: >"$work/mixed"
n=0
while [ "$n" -lt $((commands / 10)) ]; do
  cat >>"$work/mixed" <<LINES
{"service":"gcalendar","action":"createEvent","data":{$key,"summary":"Mixed $n","start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:00:00Z"}}
{"service":"gcalendar","action":"getEvent","data":{$key,"eventID":"$event_id"}}
{"service":"gcalendar","action":"modifyEvent","data":{$key,"eventID":"$event_id","summary":"Bench $n"}}
{"service":"gcalendar","action":"batchGetEvents","data":{$key,"eventIDs":["$event_id","$event_id"]}}
{"service":"msgraph","action":"createEvent","data":{$graph,"userID":"user$((n % 3))@bench.example","subject":"Mixed $n","start":"2024-05-01T09:00:00","end":"2024-05-01T10:00:00"}}
{"service":"msgraph","action":"getEvent","data":{$graph,"userID":"user$((n % 3))@bench.example","eventID":"none-$n"}}
{"service":"msgraph","action":"batchGetEvents","data":{$graph,"userID":"user$((n % 3))@bench.example","eventIDs":["none-$n"]}}
{"service":"gcalendar","action":"getEvent","data":{$key,"eventID":"$event_id"}}
{"service":"gcalendar","action":"getEvent","data":{$key,"eventID":"$event_id"}}
{"service":"gcalendar","action":"getEvent","data":{$key,"eventID":"$event_id"}}
LINES
  n=$((n + 1))
done
mixed_lines=$(wc -l <"$work/mixed")
# The 429s are counted in the sandbox's journal: a line of answers may hold "429" inside an id.
throttled_before=$(grep -c '"status":429' "$work/state/requests.jsonl" 2>/dev/null || true)
/usr/bin/time -f '%e %U %S %M' -o "$work/time" "$ov_cli" --stream --parallel "$parallel" <"$work/mixed" >"$work/answers"
[ "$(wc -l <"$work/answers")" -eq "$mixed_lines" ] || fail "the mixed run answered $(wc -l <"$work/answers") of $mixed_lines lines"
mixed_ok=$(grep -c '^{"success":true' "$work/answers" || true)
mixed_429=$(($(grep -c '"status":429' "$work/state/requests.jsonl" 2>/dev/null || true) - throttled_before))
mixed_throttled_lines=$(grep -c 'ApplicationThrottled\|TooManyRequests' "$work/answers" || true)
set -- $(awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time")
mixed_wall=$1 mixed_cpu=$2 mixed_rss=$3

awk -v n="$commands" -v lat="$latency" -v par="$parallel" \
  -v p1w="$p1_wall" -v p1c="$p1_cpu" -v p1r="$p1_rss" \
  -v pnw="$pn_wall" -v pnc="$pn_cpu" -v pnr="$pn_rss" \
  -v mw="$many_wall" -v mc="$many_cpu" -v mr="$many_rss" \
  -v pyw="$py_wall" -v pyc="$py_cpu" -v pyww="$py_whole_wall" -v pywc="$py_whole_cpu" -v pyr="$py_rss" \
  -v tok=$((tokens_after - tokens_before)) \
  -v xl="$mixed_lines" -v xo="$mixed_ok" -v x429="$mixed_429" -v xtl="$mixed_throttled_lines" -v xw="$mixed_wall" -v xc="$mixed_cpu" -v xr="$mixed_rss" 'BEGIN {
  printf "%d gcalendar getEvents against ov-sandbox --latency %d\n", n, lat
  printf "  %-34s wall %7.2f s  %6.0f/s  CPU %6.3f ms/command  peak RSS %6.1f MiB\n", "worker --parallel 1", p1w, n / p1w, p1c / n * 1000, p1r / 1024
  printf "  %-34s wall %7.2f s  %6.0f/s  CPU %6.3f ms/command  peak RSS %6.1f MiB  token requests %d\n", "worker --parallel " par, pnw, n / pnw, pnc / n * 1000, pnr / 1024, tok
  printf "  %-34s wall %7.2f s  %6.0f/s  CPU %6.3f ms/command  RSS summed %6.1f MiB\n", par " workers, round-robin", mw, n / mw, mc / n * 1000, mr / 1024
  if (pyw > 0) {
    printf "  %-34s wall %7.2f s  %6.0f/s  CPU %6.3f ms/command  peak RSS %6.1f MiB\n", "Python, " par " threads, whole process", pyww, n / pyww, pywc / n * 1000, pyr / 1024
    printf "  %-34s wall %7.2f s  %6.0f/s  CPU %6.3f ms/command (after its start, token and first GET)\n", "Python, " par " threads, warm part", pyw, n / pyw, pyc / n * 1000
  } else printf "  Python session, %d threads: failed\n", par
  printf "  --parallel %d vs --parallel 1: %.1fx (aim >= 14)\n", par, p1w / pnw
  if (pyw > 0) printf "  --parallel %d (whole process) vs the Python threads (aim >= 1.2): %.2fx their whole process, %.2fx their warm part\n", par, pyww / pnw, pyw / pnw
  printf "  floor: %d answers of %d ms, %d at a time, take at least %.3f s\n", n, lat, par, n / par * lat / 1000
  printf "mixed run, every calendar action of both services, %d lines through --parallel %d: wall %.2f s, CPU %.3f ms/command, peak RSS %.1f MiB, %d successes; the sandbox answered %d requests 429, %d lines failed throttled\n", xl, par, xw, xc / xl * 1000, xr / 1024, xo, x429, xtl
}'

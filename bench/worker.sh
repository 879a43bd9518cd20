#!/bin/sh
# The worker mode against the same local fakes as get_event.sh (fake_google: token endpoint and
# Calendar API on two ports): 1 000 getEvents through one `--stream` worker, 1 000 single runs of
# the same command, and google-auth's AuthorizedSession (Debian's python3-google-auth on
# python3-requests) doing the same 1 000 GETs warm in one Python process. Then the worker's
# memory over 100 000 commands.
#   bench/worker.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# COMMANDS (default 1000) sets the commands of each side, ROUNDS (default 5) the repetitions of
# the worker and Python timings (medians are printed), LONG (default 100000) the commands of the
# memory run.
#
# The worker's figures come two ways: the whole process (start, trust store, first token, first
# connections, then all commands) and warm, as the difference between a worker given COMMANDS+1
# commands and one given a single command, which leaves out everything paid once; Python's
# figures are warm only (its timer starts after its first GET).
set -eu
. "$(dirname "$0")/lib.sh"
commands=${COMMANDS:-1000}
rounds=${ROUNDS:-5}
long=${LONG:-100000}

/usr/bin/python3 -c 'import google.auth, requests' 2>/dev/null ||
  fail "python3-google-auth and python3-requests are needed (scripts/install-deps bench)"

start_fake_google
ov_cli="$build/bench/ov_cli_bench"

lines() { # count file
  awk -v n="$1" -v p="$payload" 'BEGIN { for (i = 0; i < n; i++) print p }' >"$2"
}
lines 1 "$work/one"
lines $((commands + 1)) "$work/many"
lines "$long" "$work/long"
lines 1000 "$work/thousand"

# Runs the worker on a file of commands; checks that every line is the event; prints
# "<wall s> <user+system s> <peak RSS KiB>".
worker_run() { # input-file
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$ov_cli" "$api_base" "$ca" --stream \
    <"$1" >"$work/answers"
  [ "$(wc -l <"$work/answers")" -eq "$(wc -l <"$1")" ] || fail "the worker answered $(wc -l <"$work/answers") of $(wc -l <"$1") lines"
  if grep -v -q '^{"success":true,"message":"Event retrieved successfully","answer":{.*"id":"e1"' "$work/answers"; then
    fail "the worker did not retrieve every event: $(grep -v '"success":true' "$work/answers" | head -n 1)"
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}

: >"$work/w_wall"
: >"$work/w_cpu"
: >"$work/w1_wall"
: >"$work/w1_cpu"
: >"$work/py_wall"
: >"$work/py_cpu"
i=0
while [ "$i" -lt "$rounds" ]; do
  set -- $(worker_run "$work/one")
  echo "$1" >>"$work/w1_wall"
  echo "$2" >>"$work/w1_cpu"
  set -- $(worker_run "$work/many")
  echo "$1" >>"$work/w_wall"
  echo "$2" >>"$work/w_cpu"
  set -- $(REQUESTS_CA_BUNDLE=$ca /usr/bin/python3 "$root/bench/google_auth_session.py" "$key_file" "$ca" "$event_url" "$commands")
  echo "$1" >>"$work/py_wall"
  echo "$2" >>"$work/py_cpu"
  i=$((i + 1))
done

# Single runs: hyperfine's mean over COMMANDS runs of a fresh process each.
out=$("$ov_cli" "$api_base" "$ca" "$payload")
case $out in
  '{"success":true,"message":"Event retrieved successfully",'*) ;;
  *) fail "a single run did not retrieve the event: $out" ;;
esac
hyperfine -N --warmup 10 --runs "$commands" --export-json "$work/single.json" \
  -n single_run "$ov_cli $api_base $ca '$payload'" >/dev/null
stat_of() { # stat
  hyperfine_stat "$work/single.json" single_run "$1"
}

set -- $(worker_run "$work/thousand")
rss_short=$3
set -- $(worker_run "$work/long")
long_wall=$1 long_cpu=$2 rss_long=$3

awk -v n="$commands" -v rounds="$rounds" \
  -v ww="$(median "$work/w_wall")" -v wc="$(median "$work/w_cpu")" \
  -v w1w="$(median "$work/w1_wall")" -v w1c="$(median "$work/w1_cpu")" \
  -v pw="$(median "$work/py_wall")" -v pc="$(median "$work/py_cpu")" \
  -v sw="$(stat_of mean)" -v su="$(stat_of user)" -v ss="$(stat_of system)" \
  -v long="$long" -v lw="$long_wall" -v lc="$long_cpu" -v rs="$rss_short" -v rl="$rss_long" 'BEGIN {
  printf "%d getEvents against fake_google; worker and Python: medians of %d rounds\n", n, rounds
  printf "  worker, whole process (%d commands + 1):  wall %7.3f s, user+system %6.2f s\n", n, ww, wc
  printf "  worker, one command (start-up and first token): wall %7.3f s, user+system %6.2f s\n", w1w, w1c
  warmw = (ww - w1w) / n; warmc = (wc - w1c) / n
  printf "  worker, warm, per command:                 wall %7.3f ms, user+system %6.3f ms\n", warmw * 1000, warmc * 1000
  printf "  single runs, per command (hyperfine mean): wall %7.3f ms, user+system %6.3f ms\n", sw * 1000, (su + ss) * 1000
  printf "  Python AuthorizedSession, warm, per GET:   wall %7.3f ms, cpu %6.3f ms\n", pw / n * 1000, pc / n * 1000
  printf "  worker warm vs Python warm, wall: %.2fx as fast; single runs vs worker warm, wall: %.1fx\n", (pw / n) / warmw, sw / warmw
  printf "  aims: <= 0.5 ms CPU per command in the worker: %s; >= 2x the warm Python session in wall time: %s\n", \
    (warmc <= 0.0005) ? "met" : "NOT met", ((pw / n) / warmw >= 2) ? "met" : "NOT met"
  printf "memory: peak RSS after 1000 commands %.1f MiB, after %d commands %.1f MiB (growth %.1f MiB); that run: wall %.1f s, user+system %.1f s\n", \
    rs / 1024, long, rl / 1024, (rl - rs) / 1024, lw, lc
}'

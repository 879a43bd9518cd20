# Shared by the whole-process timings, sourced right after `set -eu`: sets `root`, `build` (the
# first argument, default build/bench), `ca` (the test CA) and `work` (a scratch folder removed at
# the end, also when a signal ends the script), and offers
#   fail <text>                  the script's name and the text on stderr, then exit 1
#   start_fake <program> <n> [argument...]
#                                starts build/bench/<program> in the background (stopped at the
#                                end) and waits, bounded, until it has printed its n ports
#   fake_port <i>                the i-th of those ports
#   start_sandbox [--wrap "command"] <program> [argument...]
#                                starts an ov-sandbox (or a program of its core) on a free port
#                                with its state in $work/state, under the wrapper when one is
#                                given (e.g. "taskset -c 0" or "/usr/bin/time -o file"), and
#                                waits, bounded, for its --ready-file; sets sandbox_ready (that
#                                file), sandbox_port, sandbox_ca and sandbox_pid (the sandbox's own
#                                process, stopped at the end)
#   start_fake_google            start_fake of fake_google; sets `token_url`, `api_base`,
#                                `event_url` (the event e1), `key_file` (the test key, with
#                                `token_url` as its token endpoint) and `payload` (its getEvent)
#   start_fake_graph [argument...]
#                                start_fake of fake_graph; sets `login_base` and `graph_origin`;
#                                `graph_token` is the token it hands out and takes
#   graph_batch_payload <n> <file>
#                                a msgraph batchGetEvents of n ids of Graph's length (152
#                                characters) with `graph_token` handed over
#   mail_payloads <service> <action> <data-members> [attachment-members]
#                                the payloads $work/with.json, which attaches $work/scan.pdf ($mib
#                                MiB of random bytes), and $work/without.json, the same mail
#                                without it
#   graph_mail_payloads          mail_payloads of an msgraph sendMail
#   measure_graph_send <payload-file>
#                                measure_runs of a sendMail through fake_graph
#   write_key_file <file> <token_uri>
#                                a service-account key file with the test key
#   get_event_payload <key-file> the gcalendar getEvent of e1 with that key file
#   hyperfine_stat <json> <name> <stat>
#                                a figure of the command <name> in hyperfine's --export-json file
#   hyperfine_cpu <json> <name>  its mean user+system time
#   compare_three <json> <decimals> <a> <b> <c>
#                                hyperfine's median, fastest and mean CPU times of command a
#                                against b and c, in ms with that many decimals, and the ratios
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
ca=$root/tests/fixtures/tls/ca.pem

work=$(mktemp -d)
server_pid=
sandbox_pid=
cleanup() {
  # A wrapper that forked (/usr/bin/time) ends when its child does, after its report; a signal
  # to it alone would leave the sandbox running.
  if [ -n "$sandbox_pid" ] && [ "$sandbox_pid" != "$server_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
  elif [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script after the clean-up instead of letting it go on without its files.
trap 'exit 1' INT TERM

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

start_fake() { # program ports [argument...]
  program=$1
  ports=$2
  shift 2
  # Created first: the server opens it only once the shell has forked, after the wait began.
  : >"$work/ports"
  "$build/bench/$program" "$@" >"$work/ports" &
  server_pid=$!
  tries=0
  while [ "$(wc -l <"$work/ports")" -lt "$ports" ] && [ "$tries" -lt 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  [ "$(wc -l <"$work/ports")" -eq "$ports" ] || fail "$program did not start"
}

start_sandbox() { # [--wrap "command"] program [argument...]
  wrapper=
  if [ "$1" = --wrap ]; then
    wrapper=$2
    shift 2
  fi
  program=$1
  shift
  sandbox_ready=$work/sandbox.ready
  rm -f "$sandbox_ready"
  # The wrapper's words are split on purpose: "taskset -c 0" is a command and its arguments.
  # shellcheck disable=SC2086
  $wrapper "$program" --port 0 --state "$work/state" --ready-file "$sandbox_ready" "$@" \
    >"$work/sandbox.out" 2>"$work/sandbox.err" &
  server_pid=$!
  # The sandbox writes the file whole (by a rename) once it serves; a sandbox that ended
  # instead is not waited for.
  tries=0
  while [ ! -s "$sandbox_ready" ] && [ "$tries" -lt 200 ] && kill -0 "$server_pid" 2>/dev/null; do
    sleep 0.05
    tries=$((tries + 1))
  done
  [ -s "$sandbox_ready" ] || fail "the sandbox did not start: $(cat "$work/sandbox.err")"
  sandbox_pid=$(ps -o pid= --ppid "$server_pid" | tr -d ' ')
  [ -n "$sandbox_pid" ] || sandbox_pid=$server_pid
  sandbox_port=$(sed -n 's|^export HTTPS_PROXY=http://127.0.0.1:\([0-9]*\)$|\1|p' "$sandbox_ready")
  sandbox_ca=$(sed -n 's|^export SSL_CERT_FILE=||p' "$sandbox_ready")
  [ -n "$sandbox_port" ] && [ -n "$sandbox_ca" ] || fail "the sandbox's lines are not as expected: $(cat "$sandbox_ready")"
}

fake_port() { # index
  sed -n "$1p" "$work/ports"
}

start_fake_google() {
  start_fake fake_google 2
  token_url=https://127.0.0.1:$(fake_port 1)/token
  api_base=https://127.0.0.1:$(fake_port 2)
  event_url="$api_base/calendar/v3/calendars/primary/events/e1?alt=json&prettyPrint=false"
  key_file=$work/key.json
  write_key_file "$key_file" "$token_url"
  payload=$(get_event_payload "$key_file")
}

# The token fake_graph hands out and expects (bench/graph_batch_data.h).
graph_token=eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL2dyYXBoLm1pY3Jvc29mdC5jb20ifQ.c2lnbmF0dXJl

start_fake_graph() { # [argument...]
  start_fake fake_graph 2 "$@"
  login_base=https://127.0.0.1:$(fake_port 1)
  graph_origin=https://127.0.0.1:$(fake_port 2)
}

graph_batch_payload() { # n file
  awk -v n="$1" -v token="$graph_token" 'BEGIN {
    printf "{\"service\":\"msgraph\",\"action\":\"batchGetEvents\",\"data\":{\"accessToken\":\"%s\",\"userID\":\"ann@example.com\",\"eventIDs\":[", token
    for (i = 0; i < n; i++) {
      id = "AAMkAGI2TG93AGQ3LWI5ZjMtNDk0Yi1hMjg4LTMxYjY2OGE0ZmI1ZQBGAAAAAADhWVuLmyXdT5fL4fC4gHmeBwCsH" i
      while (length(id) < 151) id = id "A"
      printf "%s\"%s=\"", (i ? "," : ""), id
    }
    printf "]}}"
  }' >"$2"
}

mail_payloads() { # service action data-members [attachment-members]
  head -c $((mib * 1048576)) /dev/urandom >"$work/scan.pdf"
  printf '{"service":"%s","action":"%s","data":{%s,"attachments":[{"filePath":"%s"%s}]}}' \
    "$1" "$2" "$3" "$work/scan.pdf" "${4:-}" >"$work/with.json"
  printf '{"service":"%s","action":"%s","data":{%s}}' "$1" "$2" "$3" >"$work/without.json"
}

graph_mail_payloads() {
  mail_payloads msgraph sendMail '"tenantID":"bench-tenant","clientID":"bench-client","clientSecret":"bench-secret","from":"ann@example.com","to":"Bob <bob@example.com>","subject":"Scan","body":"The scan is attached."'
}

measure_graph_send() { # payload-file
  measure_runs '{"success":true,"message":"Email sent successfully"}' \
    "$build/bench/ov_cli_graph_bench" "$login_base" "$graph_origin" "$ca" --payload-file "$1"
}

write_key_file() { # file token_uri
  awk 'BEGIN { ORS = "" } { printf "%s\\n", $0 }' "$root/tests/fixtures/keys/rsa_pkcs8.pem" >"$work/pem"
  printf '{"type":"service_account","project_id":"bench","private_key_id":"0123456789abcdef","private_key":"%s","client_email":"bench@bench.iam.gserviceaccount.com","token_uri":"%s"}\n' \
    "$(cat "$work/pem")" "$2" >"$1"
}

get_event_payload() { # key-file
  printf '{"service":"gcalendar","action":"getEvent","data":{"jsonPrivateKeyPath":"%s","eventID":"e1"}}' "$1"
}

hyperfine_stat() { # json name stat
  tr -d ' \n' <"$1" | sed 's/"command":/\n/g' | grep "^\"$2\"" |
    sed "s/.*\"$3\":\([0-9.eE+-]*\).*/\1/"
}

hyperfine_cpu() { # json name
  awk -v u="$(hyperfine_stat "$1" "$2" user)" -v s="$(hyperfine_stat "$1" "$2" system)" \
    'BEGIN { print u + s }'
}

# The median is the figure; on a shared machine the fastest run and the CPU time (user plus
# system, which waiting for the processor does not inflate) say whether a gap is real.
compare_three() { # json decimals a b c
  for stat in median min cpu; do
    if [ "$stat" = cpu ]; then
      label="mean user+system"
      a=$(hyperfine_cpu "$1" "$3") b=$(hyperfine_cpu "$1" "$4") c=$(hyperfine_cpu "$1" "$5")
    else
      label=$stat
      a=$(hyperfine_stat "$1" "$3" "$stat") b=$(hyperfine_stat "$1" "$4" "$stat")
      c=$(hyperfine_stat "$1" "$5" "$stat")
    fi
    awk -v label="$label" -v d="$2" -v na="$3" -v nb="$4" -v nc="$5" -v a="$a" -v b="$b" \
      -v c="$c" 'BEGIN {
      ms = "%." d "f ms"
      printf "%s: %s " ms ", %s " ms ", %s " ms ";", label, na, a * 1000, nb, b * 1000, nc, c * 1000
      printf " %s/%s = %." d "f, %s/%s = %." d "f\n", na, nb, a / b, na, nc, a / c }'
  done
}

median() { # file of numbers, one per line
  sort -n "$1" | sed -n "$((($(wc -l <"$1") + 1) / 2))p"
}

# Runs a command `runs` times, each a fresh process whose output must be <expected>; prints
# "<median peak KiB> <max peak KiB> <median wall s> <median user+system s>".
measure_runs() { # expected command...
  expected=$1
  shift
  : >"$work/rss"
  : >"$work/wall"
  : >"$work/cpu"
  i=0
  while [ "$i" -lt "$runs" ]; do
    out=$(/usr/bin/time -f '%M %e %U %S' -o "$work/time" "$@")
    [ "$out" = "$expected" ] || fail "the run did not succeed: $out"
    cut -d' ' -f1 "$work/time" >>"$work/rss"
    cut -d' ' -f2 "$work/time" >>"$work/wall"
    awk '{ print $3 + $4 }' "$work/time" >>"$work/cpu"
    i=$((i + 1))
  done
  echo "$(median "$work/rss") $(sort -n "$work/rss" | tail -n 1) $(median "$work/wall") $(median "$work/cpu")"
}

# The report of the mail timings: the payloads $work/without.json and $work/with.json measured
# with the script's measure(), against $curl_wall, for an attachment of $mib MiB.
report_mail_peak() { # title
  title=$1
  set -- $(measure "$work/without.json")
  floor_rss=$1 floor_max=$2 floor_wall=$3 floor_cpu=$4
  set -- $(measure "$work/with.json")
  with_rss=$1 with_max=$2 with_wall=$3 with_cpu=$4

  awk -v mib="$mib" -v runs="$runs" -v fr="$floor_rss" -v fm="$floor_max" -v fw="$floor_wall" \
    -v fc="$floor_cpu" -v wr="$with_rss" -v wm="$with_max" -v ww="$with_wall" -v wc="$with_cpu" \
    -v cw="$curl_wall" -v title="$title" 'BEGIN {
  printf "%s, %d runs each, figures are medians (max of peak RSS in brackets)\n", title, runs
  printf "  no attachment:      peak RSS %6.1f MiB (%6.1f), wall %5.2f s, user+system %5.2f s\n", \
    fr / 1024, fm / 1024, fw, fc
  printf "  %3d MiB attachment:  peak RSS %6.1f MiB (%6.1f), wall %5.2f s, user+system %5.2f s\n", \
    mib, wr / 1024, wm / 1024, ww, wc
  printf "  curl posting a body of that size, encoded beforehand: wall %5.2f s\n", cw
  printf "  peak / attachment = %.2f; above the floor: %.1f MiB = %.2f x the attachment\n", \
    wr / 1024 / mib, (wr - fr) / 1024, (wr - fr) / 1024 / mib
  printf "  target: at most 1.5 x %d MiB + 20 MiB = %.0f MiB: %s\n", mib, 1.5 * mib + 20, \
    (wm / 1024 <= 1.5 * mib + 20) ? "met" : "NOT met"
}'
}

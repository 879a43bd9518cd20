#!/bin/sh
# Peak resident memory of runs whose service answers status 500 with a large body (50 MiB of
# plain-text lines by default), which the failure message quotes whole: a gcalendar getEvent
# (Google's "got HTTP response code 500 with body: ..."), an msgraph getEvent with a given token
# (Graph's body as received) and an openai send whose MCP endpoint fails at "initialize"
# ("MCP HTTP error 500: ..."). Each run is a fresh process, as the product starts it; the same
# run against a 1 KiB error body is the floor. The target: the body costs at most about two
# copies of itself above the floor (the answer as received and the printed line).
#   bench/error_echo.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 3) sets the runs of each command, BODY_MIB (default 50) the body's size (below
# the answer limit of 64 MiB).
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-3}
mib=${BODY_MIB:-50}
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (scripts/install-deps bench)"

start_fake fake_error_echo 1 $((mib * 1048576))
base=https://127.0.0.1:$(fake_port 1)

awk 'BEGIN { ORS = "" } { printf "%s\\n", $0 }' "$root/tests/fixtures/keys/rsa_pkcs8.pem" >"$work/pem"
key_file=$work/key.json
printf '{"type":"service_account","private_key_id":"0123456789abcdef","private_key":"%s","client_email":"bench@bench.iam.gserviceaccount.com","token_uri":"%s/token"}\n' \
  "$(cat "$work/pem")" "$base" >"$key_file"

gcalendar_payload() { # event id
  printf '{"service":"gcalendar","action":"getEvent","data":{"jsonPrivateKeyPath":"%s","eventID":"%s"}}' "$key_file" "$1"
}
msgraph_payload() { # event id
  printf '{"service":"msgraph","action":"getEvent","data":{"accessToken":"bench-graph-token-0123456789","userID":"ann@example.com","eventID":"%s"}}' "$1"
}
openai_payload() { # path of the MCP endpoint
  printf '{"service":"openai","action":"send","data":{"prompt":"Which projects run?","apiKey":"bench-openai-key","mcpApiKey":"bench-mcp-key","mcpSessionID":"bench-session-0123456789","mcpUrl":"%s%s"}}' "$base" "$1"
}

# Runs a command `runs` times with its line written to a file; each line must begin with
# <expected> and be at least <bytes> long. Leaves "<median peak KiB> <max peak KiB>" in
# $work/peak.
measure_peak() { # expected bytes command...
  expected=$1
  bytes=$2
  shift 2
  : >"$work/rss"
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f '%M' -o "$work/time" "$@" >"$work/line"
    [ "$(head -c ${#expected} "$work/line")" = "$expected" ] ||
      fail "unexpected line: $(head -c 200 "$work/line")"
    [ "$(wc -c <"$work/line")" -ge "$bytes" ] || fail "the line is shorter than the body"
    cat "$work/time" >>"$work/rss"
    i=$((i + 1))
  done
  echo "$(median "$work/rss") $(sort -n "$work/rss" | tail -n 1)" >"$work/peak"
}

report() { # name expected command... (the payloads are $small and $big)
  name=$1
  expected=$2
  shift 2
  measure_peak "$expected" 1024 "$@" "$small"
  floor=$(cut -d' ' -f1 "$work/peak")
  measure_peak "$expected" $((mib * 1048576)) "$@" "$big"
  awk -v name="$name" -v mib="$mib" -v fr="$floor" -v br="$(cut -d' ' -f1 "$work/peak")" \
    -v bm="$(cut -d' ' -f2 "$work/peak")" 'BEGIN {
    printf "  %-18s floor %6.1f MiB, with the body %6.1f MiB (max %6.1f): %.2f x the body above the floor\n", \
      name, fr / 1024, br / 1024, bm / 1024, (br - fr) / 1024 / mib }'
}

echo "answer 500 with a $mib MiB body, $runs runs each, peak RSS medians:"
small=$(gcalendar_payload small)
big=$(gcalendar_payload big)
report "gcalendar getEvent" \
  '{"success":false,"message":"Unable to retrieve event: googleapi: got HTTP response code 500 with body: upstream failure' \
  "$build/bench/ov_cli_bench" "$base" "$ca"
small=$(msgraph_payload small)
big=$(msgraph_payload big)
report "msgraph getEvent" \
  '{"success":false,"message":"Failed to retrieve event: upstream failure' \
  "$build/bench/ov_cli_graph_bench" "$base" "$base" "$ca"
small=$(openai_payload /small/mcp)
big=$(openai_payload /mcp)
report "openai send" \
  '{"success":false,"message":"Failed to initialize MCP client: MCP HTTP error 500: upstream failure' \
  "$build/bench/ov_cli_openai_bench" "$base/v1" "$ca"

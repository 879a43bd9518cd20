#!/bin/sh
# Whole-process time of one HTTPS GET: http_get_bench (Client with the production trust
# settings) against the curl command line given the same trust (system bundle plus test CA).
# A third line, curl reading the hashed directory instead of the bundle, shows how much of the
# difference is the trust loading alone.
#   bench/http_get.sh [build-dir]     build-dir defaults to build/bench (cmake --preset bench)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
ca=$root/tests/fixtures/tls/ca.pem
system_bundle=/etc/ssl/certs/ca-certificates.crt
runs=${RUNS:-100}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bench/fake_serve" >"$work/port" &
server_pid=$!
tries=0
while [ ! -s "$work/port" ] && [ "$tries" -lt 100 ]; do
  sleep 0.05
  tries=$((tries + 1))
done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "fake_serve did not start" >&2; exit 1; }
url=https://127.0.0.1:$port/

cat "$system_bundle" "$ca" >"$work/bundle.pem"
"$build/bench/http_get_bench" "$url" "$ca" >/dev/null
curl -sf --cacert "$work/bundle.pem" "$url" >/dev/null

hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/result.json" \
  -n http_get_bench "$build/bench/http_get_bench $url $ca" \
  -n curl "curl -s --cacert $work/bundle.pem $url" \
  -n curl_hashed_dir "curl -s --capath /etc/ssl/certs --cacert $ca $url"

mean() { # name
  tr -d ' \n' <"$work/result.json" | sed 's/"command":/\n/g' | grep "^\"$1\"" |
    sed 's/.*"mean":\([0-9.eE+-]*\).*/\1/'
}
ours=$(mean http_get_bench)
theirs=$(mean curl)
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  printf "http_get_bench mean %.2f ms, curl mean %.2f ms, curl/http_get_bench = %.2f\n",
    a * 1000, b * 1000, b / a }'

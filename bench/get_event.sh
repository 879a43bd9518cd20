#!/bin/sh
# A whole gcalendar getEvent run against local fakes of Google's token endpoint and Calendar API
# (fake_google: two servers, two ports), timed against the curl command line making the same two
# HTTPS requests in one invocation: the token POST with a JWT-bearer form body, then the event GET
# with the bearer token. Each ov-cli run is a fresh process, as the product starts it; it signs
# its assertion, which curl does not, so the RS256 cost (rs256_bench) is printed as well. Last, the
# fixed cost from process start to the first connect: the CPU time of the same run against a
# closed port.
#   bench/get_event.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 100) sets the timed runs of each command.
#
# ov_cli_bench is ov-cli with the Google APIs base and the test CA taken from its command line;
# the token endpoint comes from the key file's "token_uri" as in any run. curl trusts the system
# bundle plus the test CA; a third line, curl reading the hashed directory as ov-cli does, shows
# how much of any difference is trust loading alone.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-100}
system_bundle=/etc/ssl/certs/ca-certificates.crt

# The key file's "token_uri" is the fake's token endpoint.
start_fake_google

# curl's token request carries an assertion of the same shape and size; the fake checks the
# grant type, not the signature, so the signature part is random bytes of an RS256 signature's
# length.
b64url() { basenc --base64url -w0 | tr -d '='; }
now=$(date +%s)
assertion="$(printf '{"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"}' | b64url).$(
  printf '{"aud":"%s","exp":%d,"iat":%d,"iss":"bench@bench.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/calendar"}' \
    "$token_url" $((now + 3600)) "$now" | b64url).$(head -c 256 /dev/urandom | b64url)"
form="grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=$assertion"
cat "$system_bundle" "$ca" >"$work/bundle.pem"

ov_cli_cmd="$build/bench/ov_cli_bench $api_base $ca '$payload'"
curl_cmd="curl -sS --fail --cacert $work/bundle.pem --data-raw '$form' $token_url --next -sS --fail --cacert $work/bundle.pem -H 'Authorization: Bearer t' '$event_url'"
curl_dir_cmd="curl -sS --fail --capath /etc/ssl/certs --cacert $ca --data-raw '$form' $token_url --next -sS --fail --capath /etc/ssl/certs --cacert $ca -H 'Authorization: Bearer t' '$event_url'"

# Every command must really fetch the event before it is timed: the fake refuses a token request
# without the JWT-bearer grant and an event request without the bearer token.
expect_event() { # name output
  case $2 in
    *'"id":"e1"'*) ;;
    *) fail "$1 did not fetch the event: $2" ;;
  esac
}
out=$("$build/bench/ov_cli_bench" "$api_base" "$ca" "$payload")
case $out in
  '{"success":true,"message":"Event retrieved successfully",'*) ;;
  *) fail "ov_cli_bench did not retrieve the event: $out" ;;
esac
expect_event ov_cli_bench "$out"
expect_event curl "$(eval "$curl_cmd")"
expect_event curl_hashed_dir "$(eval "$curl_dir_cmd")"

hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/result.json" \
  -n ov-cli_getEvent "$ov_cli_cmd" \
  -n curl "$curl_cmd" \
  -n curl_hashed_dir "$curl_dir_cmd"

compare_three "$work/result.json" 2 ov-cli_getEvent curl curl_hashed_dir

# The fixed cost of a run, from process start to its first connect: the same getEvent with the
# token endpoint on a closed loopback port. Such a run does everything a real one does before it
# connects (start-up, payload, key file, RS256 assertion, libcurl and OpenSSL set-up, trust
# store), then its connect is refused at once and it prints its one line; its CPU time (user
# plus system) is that fixed cost and the few microseconds of the refusal.
closed_key=$work/closed_key.json
sed 's|"token_uri":"[^"]*"|"token_uri":"https://127.0.0.1:1/token"|' "$key_file" >"$closed_key"
closed_payload=$(get_event_payload "$closed_key")
case $("$build/ov-cli" "$closed_payload") in
  *"couldn't connect to server"*) ;;
  *) fail "the run against a closed port did not fail at its connect" ;;
esac
hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/closed.json" \
  -n to_first_connect "$build/ov-cli '$closed_payload'" >/dev/null
awk -v cpu="$(hyperfine_cpu "$work/closed.json" to_first_connect)" \
  -v m="$(hyperfine_stat "$work/closed.json" to_first_connect median)" 'BEGIN {
  printf "process start to first connect (ov-cli, refused connect): mean user+system %.2f ms, median wall %.2f ms\n",
    cpu * 1000, m * 1000 }'

echo "RS256 signing and key parsing (part of every ov-cli token exchange; curl does neither):"
"$build/bench/rs256_bench"

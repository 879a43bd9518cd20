#!/bin/sh
# A whole gmail send run with one large attachment (20 MiB of random bytes by default) against
# local fakes of Google's token endpoint and the Gmail API (fake_google), each run a fresh
# process as the product starts it: peak resident memory (/usr/bin/time -f %M) and wall time,
# next to the same send without the attachment, the floor every run pays. The target: a peak of
# at most 1.5 times the attachment plus 20 MiB; holding file, message, base64url text and JSON
# body at once would cost about 6 times the attachment.
#   bench/send_mail.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 5) sets the runs of each command, ATTACHMENT_MIB (default 20) the file's size.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-5}
mib=${ATTACHMENT_MIB:-20}
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (scripts/install-deps bench)"

start_fake_google
mail_payloads gmail send "\"from\":\"Ann <ann@example.com>\",\"to\":\"bob@example.com\",\"subject\":\"Scan\",\"body\":\"The scan is attached.\",\"jsonPrivateKeyPath\":\"$key_file\",\"impersonationEmail\":\"ann@example.com\"" \
  ',"mimeType":"application/pdf"'

# Runs one payload RUNS times; prints "<median peak KiB> <max peak KiB> <median wall s>
# <median user+system s>".
measure() { # payload-file
  measure_runs '{"success":true,"message":"Email sent successfully"}' \
    "$build/bench/ov_cli_bench" "$api_base" "$ca" --payload-file "$1"
}

# For scale: curl posting a body of the same size, base64url-encoded beforehand, to the same
# fake (the fake's own reading of 28 MB over TLS is part of every wall time here).
{ printf '{"raw":"'; basenc --base64url -w0 "$work/scan.pdf"; printf '"}'; } >"$work/body.json"
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$work/bundle.pem"
: >"$work/curl_wall"
i=0
while [ "$i" -lt "$runs" ]; do
  out=$(/usr/bin/time -f '%e' -o "$work/time" curl -sS --fail --cacert "$work/bundle.pem" \
    -H 'Authorization: Bearer t' -H 'Content-Type: application/json' -H 'Expect:' \
    --data-binary @"$work/body.json" "$api_base/gmail/v1/users/me/messages/send?alt=json&prettyPrint=false")
  case $out in *'"SENT"'*) ;; *) fail "curl did not send: $out" ;; esac
  cat "$work/time" >>"$work/curl_wall"
  i=$((i + 1))
done
curl_wall=$(median "$work/curl_wall")

report_mail_peak "gmail send"

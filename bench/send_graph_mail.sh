#!/bin/sh
# A whole msgraph sendMail run with one attachment sent inline (2 MiB of random bytes by default)
# against local fakes of the Microsoft identity platform's token endpoint and Graph (fake_graph),
# each run a fresh process as the product starts it, signing in with the client-credentials grant:
# peak resident memory (/usr/bin/time -f %M) and wall time, next to the same send without the
# attachment, the floor every run pays. The target: a peak of at most 1.5 times the attachment
# plus 20 MiB; holding the file, its base64 text and the JSON body at once would cost about 3.7
# times the attachment.
#   bench/send_graph_mail.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 5) sets the runs of each command, ATTACHMENT_MIB (default 2) the file's size (at
# most 2: a larger file goes through a draft and an upload session instead, timed by
# bench/send_graph_large_mail.sh).
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-5}
mib=${ATTACHMENT_MIB:-2}
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (scripts/install-deps bench)"

start_fake_graph
graph_mail_payloads

measure() { measure_graph_send "$1"; }

# For scale: curl posting a body of the same size, encoded beforehand, to the same fake (the
# fake's own reading of the body over TLS is part of every wall time here).
{
  printf '{"message":{"attachments":[{"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":"'
  base64 -w0 "$work/scan.pdf"
  printf '","name":"scan.pdf"}],"body":{"content":"The scan is attached.","contentType":"Text"},"subject":"Scan","toRecipients":[{"emailAddress":{"address":"bob@example.com","name":"Bob"}}]},"saveToSentItems":true}'
} >"$work/body.json"
cat /etc/ssl/certs/ca-certificates.crt "$ca" >"$work/bundle.pem"
: >"$work/curl_wall"
i=0
while [ "$i" -lt "$runs" ]; do
  code=$(/usr/bin/time -f '%e' -o "$work/time" curl -sS -o /dev/null -w '%{http_code}' \
    --cacert "$work/bundle.pem" -H "Authorization: Bearer $graph_token" \
    -H 'Content-Type: application/json' -H 'Expect:' \
    --data-binary @"$work/body.json" "$graph_origin/v1.0/users/ann@example.com/sendMail")
  [ "$code" = 202 ] || fail "curl did not send: status $code"
  cat "$work/time" >>"$work/curl_wall"
  i=$((i + 1))
done
curl_wall=$(median "$work/curl_wall")

report_mail_peak "msgraph sendMail"

#!/bin/sh
# ov-sandbox's memory for one large Graph mail: ov-cli sends a mail with an attachment of
# ATTACHMENT_MIB MiB of random bytes (150 by default, Graph's largest) through the sandbox, as a
# draft, an upload session and ranges of 3.75 MiB; the sandbox writes the ranges and then the
# mail to its state folder. Each run is a fresh sandbox under /usr/bin/time -f %M, stopped with
# SIGTERM once the mail is on disk. The floor is a sandbox started and stopped without a request;
# a sandbox that sends a mail without the attachment is shown beside it. The target: a peak at
# most 64 MiB above the floor; holding the mail would cost its size several times over.
#   bench/sandbox_large_mail.sh [build-dir]    build-dir defaults to build/bench; it holds ov-cli
#                                              and ov-sandbox (build/release does too)
# RUNS (default 3) sets the runs of each case, ATTACHMENT_MIB (at most 150) the file's size.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-3}
mib=${ATTACHMENT_MIB:-150}
cli=$build/ov-cli
sandbox=$build/ov-sandbox
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (scripts/install-deps bench)"
[ -x "$cli" ] && [ -x "$sandbox" ] || fail "build ov-cli and ov-sandbox in $build first"

cat >"$work/config.json" <<'JSON'
{"microsoft": {"clients": [{"tenant": "contoso.onmicrosoft.com", "clientId": "bench-app",
                            "clientSecret": "bench-secret"}]}}
JSON
mail_payloads msgraph sendMail '"tenantID":"contoso.onmicrosoft.com","clientID":"bench-app","clientSecret":"bench-secret","from":"ann@example.com","to":"Bob <bob@example.com>","subject":"Scan","body":"The scan is attached."'
expected='{"success":true,"message":"Email sent successfully"}'

# One fresh sandbox; sends the payload file when one is given. Prints the sandbox's peak KiB and
# the seconds ov-cli took.
one_run() { # [payload-file]
  rm -rf "$work/state"
  start_sandbox --wrap "/usr/bin/time -f %M -o $work/peak" "$sandbox" --config "$work/config.json"
  seconds=0
  if [ $# -gt 0 ]; then
    begin=$(date +%s.%N)
    out=$(HTTPS_PROXY=http://127.0.0.1:$sandbox_port SSL_CERT_FILE=$sandbox_ca "$cli" --payload-file "$1")
    end=$(date +%s.%N)
    [ "$out" = "$expected" ] || fail "the send did not succeed: $out"
    seconds=$(awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.2f", e - b }')
    mails=$(find "$work/state/mail" -name 'graph-*.eml' | wc -l)
    [ "$mails" -eq 1 ] || fail "expected one mail in the state folder, found $mails"
  fi
  # /usr/bin/time's child is the sandbox: it gets the signal, time reports its peak.
  kill -TERM "$sandbox_pid"
  wait "$server_pid" || fail "the sandbox did not end cleanly: $(cat "$work/sandbox.err")"
  server_pid= sandbox_pid=
  echo "$(cat "$work/peak") $seconds"
}

# Prints "<median peak KiB> <max peak KiB> <median seconds>" of `runs` runs.
runs_of() { # [payload-file]
  : >"$work/peaks"
  : >"$work/seconds"
  i=0
  while [ "$i" -lt "$runs" ]; do
    set -- $(one_run "$@") "$@"
    echo "$1" >>"$work/peaks"
    echo "$2" >>"$work/seconds"
    shift 2
    i=$((i + 1))
  done
  echo "$(median "$work/peaks") $(sort -n "$work/peaks" | tail -n 1) $(median "$work/seconds")"
}

set -- $(runs_of)
idle_rss=$1
set -- $(runs_of "$work/without.json")
small_rss=$1 small_max=$2
set -- $(runs_of "$work/with.json")
large_rss=$1 large_max=$2 large_seconds=$3

awk -v mib="$mib" -v runs="$runs" -v ir="$idle_rss" -v sr="$small_rss" -v sm="$small_max" \
  -v lr="$large_rss" -v lm="$large_max" -v ls="$large_seconds" 'BEGIN {
  printf "ov-sandbox taking a Graph mail through an upload session, %d runs each, medians (max in brackets)\n", runs
  printf "  started and stopped:   peak RSS %6.1f MiB\n", ir / 1024
  printf "  a mail, no attachment: peak RSS %6.1f MiB (%6.1f)\n", sr / 1024, sm / 1024
  printf "  a %3d MiB attachment:  peak RSS %6.1f MiB (%6.1f), ov-cli %.2f s\n", mib, lr / 1024, lm / 1024, ls
  printf "  above the floor: %.1f MiB (max %.1f MiB)\n", (lr - ir) / 1024, (lm - ir) / 1024
  printf "  target: at most 64 MiB above the floor: %s\n", ((lm - ir) / 1024 <= 64) ? "met" : "NOT met"
}'

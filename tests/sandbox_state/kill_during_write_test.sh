#!/usr/bin/env bash
# A sandbox killed (SIGKILL) while it writes a large Graph mail, then started again on the same
# state folder: it starts (the lock went with the killed process), the cut-off write's temporary
# file and the upload session's parts are gone, no half mail is listed, and the same large mail
# then goes through with its attachment's bytes intact.
#   kill_during_write_test.sh ov-cli ov-sandbox python3
set -euo pipefail
ov_cli=$1
ov_sandbox=$2
python=$3
work=$(mktemp -d)
state=$work/state
sandbox_pid=
sender_pid=
cleanup() {
  for pid in $sender_pid $sandbox_pid; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "kill_during_write: $*" >&2
  exit 1
}
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY ALL_PROXY NO_PROXY SSL_CERT_DIR

cat >"$work/config.json" <<'JSON'
{"microsoft": {"clients": [{"tenant": "contoso.onmicrosoft.com", "clientId": "app-1",
                            "clientSecret": "secret-1"}]}}
JSON
# Large enough that writing the mail (a third more, as base64) takes a while.
head -c $((48 * 1048576)) /dev/urandom >"$work/scan.bin"
common='"tenantID":"contoso.onmicrosoft.com","clientID":"app-1","clientSecret":"secret-1","from":"ann@example.com","to":"bob@example.com","body":"See the scan."'
printf '{"service":"msgraph","action":"sendMail","data":{%s,"subject":"Scan","attachments":[{"filePath":"%s"}]}}' \
  "$common" "$work/scan.bin" >"$work/large.json"
sent='{"success":true,"message":"Email sent successfully"}'

start() {
  rm -f "$work/ready"
  "$ov_sandbox" --port 0 --state "$state" --config "$work/config.json" \
    --ready-file "$work/ready" >/dev/null 2>"$work/err" &
  sandbox_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/ready" ] && break
    kill -0 "$sandbox_pid" 2>/dev/null || fail "the sandbox did not start: $(cat "$work/err")"
    sleep 0.1
  done
  [ -s "$work/ready" ] || fail "the sandbox did not start within 30 s"
  eval "$(grep '^export ' "$work/ready")"
}

shopt -s nullglob
caught=
for attempt in 1 2 3; do
  rm -rf "$state"
  start
  "$ov_cli" --payload-file "$work/large.json" >"$work/line" &
  sender_pid=$!
  # The mail's temporary file appears when the write begins; the kill follows at once.
  saw=
  deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    temps=("$state"/mail/.*.tmp)
    if [ ${#temps[@]} -gt 0 ]; then
      kill -9 "$sandbox_pid"
      saw=1
      break
    fi
    kill -0 "$sender_pid" 2>/dev/null || break
  done
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=
  wait "$sender_pid" || true
  sender_pid=
  temps=("$state"/mail/.*.tmp)
  whole=("$state"/mail/graph-*.eml)
  # The kill must have landed inside the write: its temporary file is there, the mail is not.
  if [ -n "$saw" ] && [ ${#temps[@]} -eq 1 ] && [ ${#whole[@]} -eq 0 ]; then
    caught=$attempt
    break
  fi
  echo "kill_during_write: attempt $attempt did not cut a write off (the write ended first)" >&2
done
[ -n "$caught" ] || fail "no attempt killed the sandbox inside the mail's write"
[ "$(cat "$work/line")" != "$sent" ] || fail "ov-cli was told a mail was sent that was cut off"
[ -n "$(ls -A "$state/microsoft/uploads")" ] || fail "the upload session's parts were expected on disk"

# The same folder again: the lock is free, the pieces of the cut-off write are gone.
start
left=$(find "$state" -name '.*.tmp')
[ -z "$left" ] || fail "temporary files left after the restart: $left"
[ ! -e "$state/microsoft/uploads" ] || [ -z "$(ls -A "$state/microsoft/uploads")" ] ||
  fail "the killed upload session's parts are still there"
whole=("$state"/mail/*.eml)
[ ${#whole[@]} -eq 0 ] || fail "a mail is listed that was never written whole: ${whole[*]}"
page=$(curl -s --max-time 30 "${HTTPS_PROXY%/}/")
case $page in
  *"<h3>Mails sent</h3>"*"No mails."*) ;;
  *) fail "the status page lists a mail after the restart" ;;
esac

line=$("$ov_cli" --payload-file "$work/large.json")
[ "$line" = "$sent" ] || fail "the mail after the restart did not go through: $line"
whole=("$state"/mail/*.eml)
[ "${whole[*]}" = "$state/mail/graph-000001.eml" ] || fail "expected graph-000001.eml, found: ${whole[*]}"
"$python" - "$state/mail/graph-000001.eml" "$work/scan.bin" <<'PY' || fail "the attachment's bytes changed"
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    mail = BytesParser(policy=policy.default).parse(f)
with open(sys.argv[2], "rb") as f:
    expected = f.read()
files = [part.get_content() for part in mail.iter_attachments()]
sys.exit(0 if files == [expected] else 1)
PY
echo "kill_during_write: killed inside the write on attempt $caught; the restart cleaned up and sent whole"

#!/usr/bin/env bash
# Runs all thirteen actions of ov-cli against a fresh ov-sandbox and checks each result, the
# mails that land in the state folder and what the assistant did; then drives the running
# sandbox over HTTP as a product's test suite does between its tests: read the request journal,
# reset, load a fixture and check what ov-cli reads from it.
#   examples/sandbox-tour.sh [ov-cli [ov-sandbox]]
#   bash /usr/share/doc/ov-cli/examples/sandbox-tour.sh    (installed with the Debian package)
# The programs default to the release build (build/release/) when there is one, else to the
# installed ones; CI runs it with the installed package. Needs curl (for the control requests)
# besides the tools of every Debian system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default() { # name
  if [ -x "$root/build/release/$1" ]; then echo "$root/build/release/$1"; else command -v "$1" || echo "/usr/bin/$1"; fi
}
ov_cli=${1:-$(default ov-cli)}
ov_sandbox=${2:-$(default ov-sandbox)}
[ -x "$ov_cli" ] || { echo "tour: no ov-cli at $ov_cli" >&2; exit 2; }
[ -x "$ov_sandbox" ] || { echo "tour: no ov-sandbox at $ov_sandbox" >&2; exit 2; }
# A missing tool is named here, not left to a bare "command not found" under set -e.
for tool in curl grep sed head find mktemp; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "tour: $tool is not installed; the tour needs it (on Debian: apt-get install $tool)" >&2; exit 2; }
done

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [ -z "$sandbox_pid" ] || kill "$sandbox_pid" 2>/dev/null || true
  [ -z "$sandbox_pid" ] || wait "$sandbox_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away service account, registered with the sandbox so the signature of every
# assertion is checked as Google checks it.
"$ov_sandbox" --make-google-key "$work/sa.json" tour@tour.iam.gserviceaccount.com

cat >"$work/config.json" <<'JSON'
{
  "microsoft": {"clients": [{"tenant": "contoso.onmicrosoft.com", "clientId": "tour-app",
                             "clientSecret": "tour-secret"}]},
  "openai": {"apiKey": "sk-tour", "script": "script.json"},
  "mcp": {"apiKey": "mcp-tour"}
}
JSON
cat >"$work/script.json" <<'JSON'
{"rules": [
  {"when": {"user": "reschedule"},
   "reply": {"toolCalls": [{"name": "knowledgebase_search_articles",
                            "arguments": {"query": "reschedule booking"}}]}},
  {"when": {"tool": "knowledgebase_search_articles"},
   "reply": {"toolCalls": [{"name": "knowledgebase_get_article", "arguments": {"id": "kb-101"}}]}},
  {"when": {"tool": "knowledgebase_get_article"},
   "reply": {"content": "Open Bookings, select the booking and choose Reschedule."}}
]}
JSON

# Nothing from the caller's environment may steer the tour elsewhere.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY ALL_PROXY NO_PROXY SSL_CERT_DIR

"$ov_sandbox" --port 0 --state "$work/state" --config "$work/config.json" \
  --google-key "$work/sa.json" --ready-file "$work/sandbox.ready" >/dev/null 2>"$work/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 300); do
  [ -s "$work/sandbox.ready" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; echo "tour: the sandbox did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/sandbox.ready" ] || { echo "tour: the sandbox did not start within 30 s" >&2; exit 1; }
eval "$(grep '^export ' "$work/sandbox.ready")"
control=${HTTPS_PROXY%/}/control
echo "tour: sandbox at $HTTPS_PROXY, its CA in $SSL_CERT_FILE"

failures=0
# Runs one command and checks that its line contains every given text.
run() { # name payload expected...
  local name=$1 payload=$2 line
  shift 2
  line=$("$ov_cli" "$payload")
  for want in "$@"; do
    case "$line" in
      *"$want"*) ;;
      *) echo "tour: FAIL $name: no '$want' in: $line" >&2; failures=$((failures + 1)); last=$line; return 0 ;;
    esac
  done
  echo "tour: ok   $name"
  last=$line
}
# The first string member of that name in the last line.
member() { grep -o "\"$1\":\"[^\"]*\"" <<<"$last" | head -1 | sed "s/^\"$1\":\"//; s/\"\$//"; }

sa=$work/sa.json
run "gcalendar createEvent" '{"service":"gcalendar","action":"createEvent","data":{"jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"room1@example.com","calendarId":"primary","summary":"Planning","location":"Room 1","start":"2027-05-01T09:00:00","end":"2027-05-01T10:00:00","startTimeZone":"Europe/Berlin","endTimeZone":"Europe/Berlin","attendees":["ann@example.com"]}}' \
  '"success":true' '"message":"Event created successfully"' '"summary":"Planning"'
gid=$(member id)
run "gcalendar getEvent" '{"service":"gcalendar","action":"getEvent","data":{"jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"room1@example.com","eventID":"'"$gid"'"}}' \
  '"success":true' '"message":"Event retrieved successfully"' "\"id\":\"$gid\""
run "gcalendar modifyEvent" '{"service":"gcalendar","action":"modifyEvent","data":{"jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"room1@example.com","eventID":"'"$gid"'","summary":"Planning (moved)"}}' \
  '"success":true' '"message":"Event updated successfully"' '"summary":"Planning (moved)"' '"location":"Room 1"' '"sequence":1'
run "gcalendar batchGetEvents" '{"service":"gcalendar","action":"batchGetEvents","data":{"jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"room1@example.com","eventIDs":["'"$gid"'","no-such-event"]}}' \
  '"success":false' "\"$gid\":" '"summary":"Planning (moved)"' '"no-such-event":'
run "gcalendar deleteEvent" '{"service":"gcalendar","action":"deleteEvent","data":{"jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"room1@example.com","eventID":"'"$gid"'"}}' \
  '"success":true' '"message":"Event deleted successfully"'

printf 'BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n' >"$work/booking.ics"
run "gmail send" '{"service":"gmail","action":"send","data":{"from":"Booking <booking@example.com>","to":"ann@example.com","subject":"Booking confirmed","body":"<html><body><p>Confirmed.</p></body></html>","jsonPrivateKeyPath":"'"$sa"'","impersonationEmail":"booking@example.com","attachments":[{"filePath":"'"$work/booking.ics"'","mimeType":"text/calendar"}]}}' \
  '"success":true'

graph='"tenantID":"contoso.onmicrosoft.com","clientID":"tour-app","clientSecret":"tour-secret"'
run "msgraph createEvent" '{"service":"msgraph","action":"createEvent","data":{'"$graph"',"userID":"ann@example.com","subject":"Review","start":"2027-05-02T09:00:00","end":"2027-05-02T10:00:00","location":"Room 2"}}' \
  '"success":true' '"message":"Event created successfully"' '"subject":"Review"'
mid=$(member id)
run "msgraph getEvent" '{"service":"msgraph","action":"getEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"'"$mid"'"}}' \
  '"success":true' '"message":"Event retrieved successfully"' '"subject":"Review"'
run "msgraph modifyEvent" '{"service":"msgraph","action":"modifyEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"'"$mid"'","subject":"Review (moved)"}}' \
  '"success":true' '"message":"Event updated successfully"'
run "msgraph batchGetEvents" '{"service":"msgraph","action":"batchGetEvents","data":{'"$graph"',"userID":"ann@example.com","eventIDs":["'"$mid"'","no-such-event"]}}' \
  '"subject":"Review (moved)"' '"no-such-event":'
run "msgraph deleteEvent" '{"service":"msgraph","action":"deleteEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"'"$mid"'"}}' \
  '"success":true' '"message":"Event deleted successfully"'
# 3 MiB of file: over the inline limit, so the draft and upload-session path is taken.
head -c 3145728 /dev/urandom >"$work/floorplan.bin"
run "msgraph sendMail" '{"service":"msgraph","action":"sendMail","data":{'"$graph"',"from":"booking@contoso.com","to":"Ann Lee <ann@example.com>","subject":"Floor plan","body":"Attached.","attachments":[{"filePath":"'"$work/booking.ics"'"},{"filePath":"'"$work/floorplan.bin"'"}]}}' \
  '"success":true'

run "openai send" '{"service":"openai","action":"send","data":{"prompt":"How do I reschedule a booking?","apiKey":"sk-tour","mcpUrl":"'"$OV_SANDBOX_MCP_URL"'","mcpApiKey":"mcp-tour"}}' \
  '"success":true' '"toolTrace":[' \
  '"answer":"Open Bookings, select the booking and choose Reschedule.\n\nSources:\n- [How to reschedule a booking](https://help.orvanta.example/articles/kb-101)\n' \
  '"name":"knowledgebase_get_article"' 

# The mails, as any mail client would read them.
mails=$work/state/mail
check_mail() { # file text...
  local file=$1
  shift
  [ -f "$file" ] || { echo "tour: FAIL no mail $file" >&2; failures=$((failures + 1)); return 0; }
  for want in "$@"; do
    grep -q -- "$want" "$file" || { echo "tour: FAIL $file has no '$want'" >&2; failures=$((failures + 1)); return 0; }
  done
  echo "tour: ok   $(basename "$file")"
}
check_mail "$mails/gmail-000001.eml" "Subject: Booking confirmed" "booking.ics"
check_mail "$mails/graph-000001.eml" "Subject: Floor plan" "floorplan.bin" "booking.ics"

# The assistant's walk: three chat requests (question, after the search, after the article) and
# two tool calls.
chats=$(find "$work/state/openai/conversations" -name '*.json' | wc -l)
calls=$(grep -c '' "$work/state/mcp/calls.jsonl" 2>/dev/null || true)
if [ "$chats" -eq 3 ] && [ "$calls" = 2 ]; then
  echo "tour: ok   assistant conversation (3 chat requests, 2 tool calls)"
else
  echo "tour: FAIL assistant: $chats chat requests and ${calls:-0} tool calls kept" >&2
  failures=$((failures + 1))
fi

# The state folder keeps every request, and never a credential.
requests=$(grep -c '' "$work/state/requests.jsonl")
if grep -q -e tour-secret -e sk-tour -e mcp-tour -e "PRIVATE KEY" -r --exclude-dir=ca "$work/state"; then
  echo "tour: FAIL a credential was written to the state folder" >&2
  failures=$((failures + 1))
fi
echo "tour: the sandbox logged $requests requests"

# Between two tests of a product's suite: what was asked, then a clean slate and a fixture.
# (Control requests go to the sandbox itself, never through the proxy.)
ctl() { # method route [json]
  local body=${3:-'{}'}
  if [ "$1" = GET ]; then
    curl -sS --noproxy '*' "$control/$2"
  else
    curl -sS --noproxy '*' -X "$1" -H 'Content-Type: application/json' --data-binary "$body" "$control/$2"
  fi
}
expect() { # name text actual
  case "$3" in
    *"$2"*) echo "tour: ok   $1" ;;
    *) echo "tour: FAIL $1: no '$2' in: $3" >&2; failures=$((failures + 1)) ;;
  esac
}
expect "control ready" '"ready":true' "$(ctl GET ready)"
posts=$(ctl GET 'requests?host=graph.microsoft.com&method=POST&path=/v1.0/users/*')
expect "journal: Graph's POSTs to users" '"target":"/v1.0/users/ann@example.com/events"' "$posts"
expect "control reset" '"reset":true' "$(ctl POST reset)"
run "msgraph getEvent after the reset" '{"service":"msgraph","action":"getEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"seeded-1"}}' \
  '"success":false'
[ ! -e "$work/state/mail" ] && [ -f "$work/state/ca/ca.pem" ] && echo "tour: ok   the reset kept the CA alone" ||
  { echo "tour: FAIL the reset left mails or took the CA" >&2; failures=$((failures + 1)); }
mkdir -p "$work/fixture/microsoft/users/ann@example.com/events"
cat >"$work/fixture/microsoft/users/ann@example.com/events/seeded-1.json" <<'JSON'
{"id":"seeded-1","subject":"Seeded review","start":{"dateTime":"2027-06-01T09:00:00.0000000","timeZone":"UTC"},"end":{"dateTime":"2027-06-01T10:00:00.0000000","timeZone":"UTC"},"@odata.etag":"W/\"seed\"","changeKey":"seed"}
JSON
expect "control state" '"files":1' "$(ctl POST state '{"folder":"'"$work/fixture"'"}')"
run "msgraph getEvent of the fixture" '{"service":"msgraph","action":"getEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"seeded-1"}}' \
  '"success":true' '"subject":"Seeded review"'
expect "journal after the reset" '"target":"/v1.0/users/ann@example.com/events/seeded-1"' \
  "$(ctl GET 'requests?method=GET&path=/v1.0/users/ann@example.com/events/seeded-1')"
expect "control faults" '"rules":1' "$(ctl POST faults '[{"host":"graph.microsoft.com","path":"/v1.0/users/*","status":503}]')"
run "msgraph getEvent under a fault" '{"service":"msgraph","action":"getEvent","data":{'"$graph"',"userID":"ann@example.com","eventID":"seeded-1"}}' \
  '"success":false'
ctl POST faults '[]' >/dev/null

[ "$failures" -eq 0 ] || { echo "tour: $failures checks failed" >&2; exit 1; }
echo "tour: all 13 actions passed, and the control requests"

#!/usr/bin/env bash
# The status page as a browser shows it: a sandbox gets a Graph event, a mail and an assistant
# exchange through ov-cli, then headless Chromium reads the page (its DOM must show each of
# them in its service's section, and the requests in the log table) and takes a screenshot,
# which must show a drawn page.
#   status_page_test.sh <ov-sandbox> <ov-cli> <chromium> <python3>
set -euo pipefail
sandbox=$1 cli=$2 chromium=$3 python=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "status page: $*" >&2; exit 1; }

unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY ALL_PROXY NO_PROXY SSL_CERT_DIR
"$sandbox" --port 0 --state "$work/state" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  [ "$(grep -c '' "$work/out" 2>/dev/null)" -ge 4 ] && break
  kill -0 "$pid" 2>/dev/null || fail "the sandbox ended: $(cat "$work/err")"
  sleep 0.1
done
eval "$(grep '^export ' "$work/out")"
page=$(sed -n 's/^# status page: //p' "$work/out")
[ -n "$page" ] || fail "no status page line in: $(cat "$work/out")"

graph='"tenantID":"t1","clientID":"c1","clientSecret":"s1"'
line=$("$cli" '{"service":"msgraph","action":"createEvent","data":{'"$graph"',"userID":"ann@example.com","subject":"Page <check> & more","start":"2027-05-02T09:00:00","end":"2027-05-02T10:00:00"}}')
case "$line" in *'"success":true'*) ;; *) fail "createEvent: $line" ;; esac
line=$("$cli" '{"service":"msgraph","action":"sendMail","data":{'"$graph"',"from":"booking@contoso.com","to":"ann@example.com","subject":"Mail for the page","body":"Hello"}}')
case "$line" in *'"success":true'*) ;; *) fail "sendMail: $line" ;; esac
line=$("$cli" '{"service":"openai","action":"send","data":{"prompt":"Ping from the page test","apiKey":"sk-page","mcpUrl":"'"$OV_SANDBOX_MCP_URL"'"}}')
case "$line" in *'"success":true'*) ;; *) fail "openai send: $line" ;; esac

# Chromium refuses to start as root with its own sandbox on; only then is it turned off.
browser=("$chromium" --headless --disable-gpu --hide-scrollbars --no-first-run
         --disable-background-networking --disable-component-update --disable-sync
         --user-data-dir="$work/profile")
[ "$(id -u)" -ne 0 ] || browser+=(--no-sandbox)
timeout 60 "${browser[@]}" --dump-dom "$page" >"$work/dom.html" 2>"$work/browser.err" ||
  fail "chromium could not read the page: $(tail -3 "$work/browser.err")"

# The DOM as the browser parsed it: each section holds what happened in it, the texts escaped.
section() { # id
  "$python" - "$work/dom.html" "$1" <<'PY'
import sys
from html.parser import HTMLParser

class Section(HTMLParser):
    def __init__(self, wanted):
        super().__init__()
        self.wanted, self.depth, self.text = wanted, 0, []
    def handle_starttag(self, tag, attrs):
        if self.depth:
            self.depth += 1
        elif dict(attrs).get("id") == self.wanted:
            self.depth = 1
    def handle_endtag(self, tag):
        if self.depth:
            self.depth -= 1
    def handle_data(self, data):
        if self.depth:
            self.text.append(data)

p = Section(sys.argv[2])
p.feed(open(sys.argv[1], encoding="utf-8").read())
print(" ".join(p.text))
PY
}
microsoft=$(section service-microsoft)
case "$microsoft" in *"Page <check> & more"*) ;; *) fail "the event is not in the microsoft section: $microsoft" ;; esac
case "$microsoft" in *"Mail for the page"*) ;; *) fail "the mail is not in the microsoft section: $microsoft" ;; esac
openai=$(section service-openai)
case "$openai" in *"Ping from the page test"*) ;; *) fail "the conversation is not in the openai section: $openai" ;; esac
requests=$(section requests)
for want in "login.microsoftonline.com" "graph.microsoft.com" "api.openai.com" "POST"; do
  case "$requests" in *"$want"*) ;; *) fail "the request log has no $want: $requests" ;; esac
done
grep -q -e "sk-page" -e '"s1"' "$work/dom.html" && fail "a credential is on the page"

timeout 60 "${browser[@]}" --window-size=1024,768 --screenshot="$work/page.png" "$page" \
  >/dev/null 2>>"$work/browser.err" || fail "chromium took no screenshot: $(tail -3 "$work/browser.err")"
"$python" "$here/png_check.py" "$work/page.png" 1024 768 1f3a5f || fail "the screenshot shows no drawn page"
echo "status page: the browser shows every section, and the screenshot a drawn page"

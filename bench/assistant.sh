#!/bin/sh
# A whole "openai send" run with ten tool calls against local fakes of the MCP endpoint and of
# the chat-completions API (fake_assistant: two servers, two ports): ten iterations with one tool
# call each, then the closing request, so 12 MCP and 11 chat requests over one connection to each.
# Prints the wall time of the run and the share of it spent outside the fakes: the fakes' own CPU
# time (read from /proc before and after all runs, TLS handshakes of the server side included)
# divided by the runs, against the median and the fastest wall time (on a shared machine the
# fastest run says more about the program than the median does).
#   bench/assistant.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 50) sets the timed runs.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-50}
warmup=5
command -v hyperfine >/dev/null || fail "hyperfine is not installed"

start_fake fake_assistant 2
mcp_url=https://127.0.0.1:$(fake_port 1)/mcp
openai_base=https://127.0.0.1:$(fake_port 2)/v1

payload="{\"service\":\"openai\",\"action\":\"send\",\"data\":{\"prompt\":\"Which projects run?\",\"apiKey\":\"bench-openai-key\",\"mcpApiKey\":\"bench-mcp-key\",\"mcpUrl\":\"$mcp_url\",\"currentUserFullName\":\"Ann Lee\"}}"
cmd="$build/bench/ov_cli_openai_bench $openai_base $ca '$payload'"

# The run must really make its ten tool calls and get the answer before it is timed.
out=$("$build/bench/ov_cli_openai_bench" "$openai_base" "$ca" "$payload")
case $out in
  '{"success":true,"message":"Prompt sent successfully","answer":"Alpha and Beta run.","toolTrace":['*'"iteration":10,'*) ;;
  *) fail "the run did not make its ten tool calls: $out" ;;
esac

# utime + stime of the fake process, in clock ticks (fields 14 and 15; the name in field 2 has
# no blank).
fake_ticks() {
  awk '{ print $14 + $15 }' "/proc/$server_pid/stat"
}
before=$(fake_ticks)
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$work/result.json" \
  -n ov-cli_openai_send "$cmd"
after=$(fake_ticks)

stat_of() { # stat
  tr -d ' \n' <"$work/result.json" | sed "s/.*\"$1\":\([0-9.eE+-]*\).*/\1/"
}
awk -v median="$(stat_of median)" -v min="$(stat_of min)" -v usr="$(stat_of user)" \
  -v sys="$(stat_of system)" -v ticks="$((after - before))" -v hz="$(getconf CLK_TCK)" \
  -v n="$((warmup + runs))" 'BEGIN {
  fake = ticks / hz / n
  printf "wall: median %.2f ms, min %.2f ms; ov-cli user+system (mean) %.2f ms\n", median * 1000, min * 1000, (usr + sys) * 1000
  printf "fakes: %.2f ms CPU per run; share of the wall time outside the fakes: %.0f%% of the median, %.0f%% of the fastest run\n", fake * 1000, (1 - fake / median) * 100, (1 - fake / min) * 100
}'

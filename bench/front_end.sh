#!/bin/sh
# What a front-end failure costs as a whole process: ov-cli answering an unknown service against
# two floors built and linked the same way: hello_world, a C++ hello-world with no library, and
# hello_same_libs, a program that prints one line and loads the same shared libraries as ov-cli.
# The gap to hello_same_libs is what ov-cli itself adds on top of loading its libraries; the gap
# to hello_world adds what loading them costs. Both must stay small, because such a run sets up
# neither libcurl nor OpenSSL. Prints the medians, the ratios and the peak resident sizes, then
# checks that the run initialises neither library.
#   bench/front_end.sh [build-dir]    build-dir defaults to build/bench (cmake --preset bench)
# RUNS (default 300) sets the timed runs of each command, ROUNDS (default 400) the rounds of the
# alternating CPU comparison, RSS_RUNS (default 21) the runs whose peak resident size is measured.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-300}
rounds=${ROUNDS:-400}
rss_runs=${RSS_RUNS:-21}
ov_cli=$build/ov-cli
hello=$build/bench/hello_same_libs
hello_world=$build/bench/hello_world
payload='{"service":"x"}'

for tool in hyperfine strace /usr/bin/time; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# The comparison is only fair when both programs load exactly the same libraries.
loaded_libs() {
  ldd "$1" | awk '{print $1}' | sort
}
loaded_libs "$ov_cli" >"$work/ov-cli.libs"
loaded_libs "$hello" >"$work/hello.libs"
if ! diff "$work/ov-cli.libs" "$work/hello.libs" >"$work/libs.diff"; then
  cat "$work/libs.diff" >&2
  fail "ov-cli and hello_same_libs do not load the same shared libraries"
fi
echo "ov-cli and hello_same_libs load the same $(wc -l <"$work/ov-cli.libs") shared objects (ldd):" \
  "$(tr '\n' ' ' <"$work/ov-cli.libs")"

[ "$("$ov_cli" "$payload")" = "Unknown service: x" ] || fail "ov-cli did not print 'Unknown service: x'"

hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/result.json" \
  -n ov-cli "$ov_cli $payload" \
  -n hello_same_libs "$hello" \
  -n hello_world "$hello_world"

compare_three "$work/result.json" 3 ov-cli hello_same_libs hello_world

# The figure to compare builds by: CPU time with the commands run in turn, one run each, round
# after round (bench/cpu_pairs), so that a busy moment of the shared machine falls on all of them
# alike; the ratios are the medians over the rounds of ov-cli's time over the other's.
"$build/bench/cpu_pairs" "$rounds" "$ov_cli" "$payload" -- "$hello_world" -- "$hello"

# Peak resident set size in KiB, the median of several runs.
peak_rss() { # command...
  i=0
  while [ "$i" -lt "$rss_runs" ]; do
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
    i=$((i + 1))
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
rss_ours=$(peak_rss "$ov_cli" "$payload")
rss_floor=$(peak_rss "$hello")
rss_world=$(peak_rss "$hello_world")
echo "peak RSS (median of $rss_runs runs): ov-cli $rss_ours KiB, hello_same_libs $rss_floor KiB," \
  "hello_world $rss_world KiB"

# Setting up libcurl (and through it OpenSSL) reads OpenSSL's configuration; a connection reads
# the trust material. A front-end failure must do neither. The same check on a run that does
# reach the network (its token endpoint is a closed loopback port) shows that it can fail.
write_key_file "$work/key.json" https://127.0.0.1:1/token
network_payload=$(get_event_payload "$work/key.json")

tls_setup_seen() { # strace-output
  grep -E 'openssl\.cnf|"/etc/ssl/|/ca-certificates|connect\(' "$1"
}
# In the static build, ov-cli's libcurl and OpenSSL are in libov-net.so beside it (or installed
# in ../lib/<multiarch>/ov-cli/), which it opens when a run first calls one of them.
network_library_seen() { # strace-output
  grep -E 'libov-net\.so' "$1"
}
strace -f -e trace=%file,connect -o "$work/front_end.strace" "$ov_cli" "$payload" >/dev/null
if tls_setup_seen "$work/front_end.strace"; then
  fail "the front-end failure run touched OpenSSL configuration, trust material or the network"
fi
if network_library_seen "$work/front_end.strace"; then
  fail "the front-end failure run opened ov-cli's network library"
fi
if [ -f "$(dirname "$ov_cli")/libov-net.so" ]; then
  strace -f -e trace=%file,connect -o "$work/network.strace" "$ov_cli" "$network_payload" >/dev/null
  network_library_seen "$work/network.strace" >/dev/null ||
    fail "control run: ov-cli's own network run did not open libov-net.so"
  tls_setup_seen "$work/network.strace" >/dev/null ||
    fail "control run: ov-cli's own network run set up no TLS"
  echo "strace: the front-end failure run does not open libov-net.so (ov-cli's network run does)"
fi
strace -f -e trace=%file,connect -o "$work/control.strace" \
  "$build/bench/ov_cli_bench" https://127.0.0.1:1 "$ca" \
  "$network_payload" >/dev/null
tls_setup_seen "$work/control.strace" >/dev/null ||
  fail "control run: the strace check saw no TLS set-up even where there is one"
echo "strace: the front-end failure run opens no OpenSSL configuration, no trust material and no socket (a network run does)"

# Where gdb is at hand, the initialisers themselves: none may be entered. Every stop continues,
# so the control run lists each initialiser it enters.
if command -v gdb >/dev/null; then
  {
    echo 'set breakpoint pending on'
    for fn in curl_global_init curl_easy_init OPENSSL_init_ssl OPENSSL_init_crypto \
      OPENSSL_cpuid_setup; do
      printf 'break %s\ncommands\ncontinue\nend\n' "$fn"
    done
    echo run
  } >"$work/initialisers.gdb"
  initialisers() { # command...
    gdb -nx -batch -x "$work/initialisers.gdb" --args "$@" 2>&1 |
      sed -n 's/^Breakpoint [0-9]*, \(0x[0-9a-f]* in \)\{0,1\}\([A-Za-z_0-9]*\).*/\2/p' |
      sort -u | tr '\n' ' ' | sed 's/ $//'
  }
  hits=$(initialisers "$ov_cli" "$payload")
  [ -z "$hits" ] || fail "the front-end failure run entered library initialisers: $hits"
  control=$(initialisers "$build/bench/ov_cli_bench" https://127.0.0.1:1 "$ca" "$network_payload")
  [ -n "$control" ] || fail "control run: gdb saw no library initialiser even where there is one"
  echo "gdb: the front-end failure run enters none of curl_global_init, curl_easy_init," \
    "OPENSSL_init_ssl, OPENSSL_init_crypto, OPENSSL_cpuid_setup (the network run enters: $control)"
fi

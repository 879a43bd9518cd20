#!/bin/sh
# A whole msgraph sendMail run with an attachment too large for one request (100 MiB of random
# bytes by default), against local fakes of the Microsoft identity platform's token endpoint and
# Graph (fake_graph, which also takes the upload session's ranges), each run a fresh process as the
# product starts it, signing in with the client-credentials grant: peak resident memory
# (/usr/bin/time -f %M) and wall time, next to the same send without the attachment, the floor
# every run pays. Such a mail goes as a draft, an upload session and ranges of 3.75 MiB read from
# the file as they are sent. The target: a peak at most 20 MiB above the floor, whatever the file's
# size; holding the file would cost its whole size.
#   bench/send_graph_large_mail.sh [build-dir]    build-dir defaults to build/bench
# RUNS (default 3) sets the runs of each command, ATTACHMENT_MIB (default 100, at most 150) the
# file's size.
set -eu
. "$(dirname "$0")/lib.sh"
runs=${RUNS:-3}
mib=${ATTACHMENT_MIB:-100}
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (scripts/install-deps bench)"

start_fake_graph
graph_mail_payloads

measure() { measure_graph_send "$1"; }

set -- $(measure "$work/without.json")
floor_rss=$1 floor_max=$2 floor_wall=$3
set -- $(measure "$work/with.json")
with_rss=$1 with_max=$2 with_wall=$3

awk -v mib="$mib" -v runs="$runs" -v fr="$floor_rss" -v fm="$floor_max" -v fw="$floor_wall" \
  -v wr="$with_rss" -v wm="$with_max" -v ww="$with_wall" 'BEGIN {
  printf "msgraph sendMail through an upload session, %d runs each, figures are medians (max of peak RSS in brackets)\n", runs
  printf "  no attachment:      peak RSS %6.1f MiB (%6.1f), wall %5.2f s\n", fr / 1024, fm / 1024, fw
  printf "  %3d MiB attachment:  peak RSS %6.1f MiB (%6.1f), wall %5.2f s\n", mib, wr / 1024, wm / 1024, ww
  printf "  above the floor: %.1f MiB (max %.1f MiB)\n", (wr - fr) / 1024, (wm - fr) / 1024
  printf "  target: at most 20 MiB above the floor: %s\n", ((wm - fr) / 1024 <= 20) ? "met" : "NOT met"
}'

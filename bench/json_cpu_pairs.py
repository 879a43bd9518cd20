#!/usr/bin/python3
"""The CPU time of a whole command run against Python's json.loads plus json.dumps of a text,
one of each in turn, round after round, so that a busy moment of a shared machine falls on both
alike. The command's time is user plus system as the kernel accounts it to the child (wait4),
start to end, its output thrown away; Python's is the process time of loads and dumps alone,
the text already read.
  json_cpu_pairs.py <rounds> <json-file> <command> [argument...]
Prints "<command median ms> <command fastest ms> <python median ms> <python fastest ms>
<median over the rounds of command / python>"."""
import json
import os
import statistics
import sys
import time


def command_cpu(argv):
    actions = [
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0),
    ]
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("json_cpu_pairs.py: the command did not end with status 0")
    return usage.ru_utime + usage.ru_stime


def python_cpu(text):
    start = time.process_time()
    value = json.loads(text)
    out = json.dumps(value)
    spent = time.process_time() - start
    del value, out
    return spent


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        text = f.read()
    argv = sys.argv[3:]
    ours, python, ratios = [], [], []
    for _ in range(rounds):
        a = command_cpu(argv)
        b = python_cpu(text)
        ours.append(a)
        python.append(b)
        ratios.append(a / b)
    print("%.1f %.1f %.1f %.1f %.3f" % (statistics.median(ours) * 1000, min(ours) * 1000,
                                        statistics.median(python) * 1000, min(python) * 1000,
                                        statistics.median(ratios)))


main()

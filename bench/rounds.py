#!/usr/bin/env python3
"""Times commands in interleaved rounds, so a change in machine load hits all of them alike.

usage: rounds.py RUNS NAME COMMAND [NAME COMMAND ...]
Each round runs every command once, each after `sync` (no dirty pages of an earlier run are written back
during a timed one). One warm-up round is not counted. Prints one line per command: name median min.
A command written "fresh=PATH COMMAND" has PATH removed (untimed) before each run, so it writes a new file.
A command written "prep=SCRIPT COMMAND" has SCRIPT run (untimed, no arguments) before each run.
"""
import os, shlex, statistics, subprocess, sys, time

runs = int(sys.argv[1])
pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
times = {name: [] for name, _ in pairs}
for r in range(runs + 1):
    for name, cmd in pairs:
        argv = shlex.split(cmd)
        if argv[0].startswith("fresh="):
            fresh = argv.pop(0)[len("fresh="):]
            if os.path.exists(fresh):
                os.remove(fresh)
        if argv[0].startswith("prep="):
            subprocess.run([argv.pop(0)[len("prep="):]], check=True)
        subprocess.run(["sync"], check=True)
        t = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t
        if p.returncode != 0:
            sys.exit(f"{name}: exit {p.returncode}: {p.stderr.decode(errors='replace')[-400:]}")
        if r > 0:
            times[name].append(dt)
for name, ts in times.items():
    print(name, "%.3f" % statistics.median(ts), "%.3f" % min(ts))

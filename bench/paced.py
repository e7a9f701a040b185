#!/usr/bin/env python3
"""CPU a report of a paced stream (the own service sending one report a millisecond), for two or
more builds side by side in alternating rounds: `perf stat -e task-clock,context-switches`
around each program, net of a run of the same build with no reports. Finer than the 10 ms steps
of /usr/bin/time that compare.py uses, for changes worth a few microseconds a report.

  paced.py --service BIN [--port P] [--paced N] [--rounds R] NAME=BIN NAME=BIN ...

BIN are programs built for wss://localhost:P (`tovu-status-bench`). Needs `perf`.
"""
import argparse
import os
import statistics
import subprocess
import tempfile

import e2e


def one(args, exe, reports):
    """task-clock (ms) and context switches of one run of `exe` taking `reports` paced reports,
    stdout into a pipe."""
    service = e2e.Service(args, reports, tempfile.mkdtemp(), 1)
    env = e2e.client_env(args, (service.ca, None, None))
    fd, counts = tempfile.mkstemp(prefix="tovu-paced.")
    os.close(fd)
    cmd = ["perf", "stat", "-x,", "-e", "task-clock,context-switches", "-o", counts, exe]
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    sink = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
    proc.stdout.close()
    proc.stdin.write(e2e.ANSWERS)
    proc.stdin.close()
    proc.wait()
    sink.wait()
    service.done()
    values = {}
    with open(counts) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0][:1].isdigit():
                values[fields[2]] = float(fields[0])
    os.unlink(counts)
    return values["task-clock"], values["context-switches"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--service", required=True)
    p.add_argument("--port", type=int, default=47444)
    p.add_argument("--paced", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=8)
    p.add_argument("builds", nargs="+", help="NAME=BIN")
    args = p.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    runs = {name: [] for name in builds}
    for r in range(args.rounds):
        for name, exe in builds.items():
            paced, switches = one(args, exe, args.paced)
            start, _ = one(args, exe, 0)
            runs[name].append((paced, start, switches))
            print(f"round {r + 1} {name}: {paced:.1f} ms, {start:.1f} ms with no reports, "
                  f"{switches:.0f} context switches", flush=True)
    print(f"medians of {args.rounds} alternating rounds, {args.paced:,} reports at one a millisecond")
    for name, rows in runs.items():
        paced = statistics.median(r[0] for r in rows)
        start = statistics.median(r[1] for r in rows)
        per_round = sorted((r[0] - r[1]) / args.paced * 1000 for r in rows)
        print(f"  {name:12} task-clock {paced:.1f} ms, {start:.1f} ms with none: "
              f"{(paced - start) / args.paced * 1000:.1f} us a report "
              f"(rounds {per_round[0]:.1f}-{per_round[-1]:.1f}); "
              f"{statistics.median(r[2] for r in rows):.0f} context switches")


if __name__ == "__main__":
    main()

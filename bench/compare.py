#!/usr/bin/env python3
"""Two builds of the program side by side, with the Node.js peer, in alternating rounds: N small
reports from the bench stream into a pipe, N from the project's own service at full speed, and a
paced run (one report a millisecond) net of each program's start-up. What a change bought.

  compare.py --before BIN --after BIN --service BIN [--reports N] [--paced N] [--rounds R]

BIN are programs built for wss://localhost:47444 (`tovu-status-bench` of two build folders).
"""
import argparse
import statistics
import tempfile

import e2e


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before", required=True)
    p.add_argument("--after", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--port", type=int, default=47444)
    p.add_argument("--reports", type=int, default=200000)
    p.add_argument("--paced", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    pki = e2e.make_pki(tempfile.mkdtemp(prefix="tovu-compare."))
    builds = {"before": args.before, "after": args.after, "node": None}
    runs = {}

    def add(kind, who, row):
        runs.setdefault((kind, who), []).append(row)

    for _ in range(args.rounds):
        for who, exe in builds.items():
            a = argparse.Namespace(**{**vars(args), "client": exe})
            kind = "node" if exe is None else "client"
            add("pipe", who, e2e.stream_run(a, pki, kind, "pipe", args.reports))
            add("service", who, e2e.service_run(a, kind, "pipe", args.reports, tempfile.mkdtemp(), 0))
            add("paced", who, e2e.service_run(a, kind, "pipe", args.paced, tempfile.mkdtemp(), 1))
            add("start", who, e2e.service_run(a, kind, "pipe", 0, tempfile.mkdtemp(), 1))

    def med(kind, who, key):
        return statistics.median(r[key] for r in runs[(kind, who)])

    print(f"medians of {args.rounds} alternating rounds; stdout into a pipe")
    for kind, what in (("pipe", f"{args.reports:,} reports from the bench stream"),
                       ("service", f"{args.reports:,} reports from the own service at full speed")):
        print(what)
        for who in builds:
            print(f"  {who:7} {med(kind, who, 'rate'):>10,.0f} reports/s  {med(kind, who, 'stream_s'):.3f}s  "
                  f"CPU {med(kind, who, 'cpu_s'):.3f}s")
    print(f"{args.paced:,} reports at one a millisecond, CPU net of a run with no reports")
    for who in builds:
        start = med("start", who, "cpu_s")
        net = (med("paced", who, "cpu_s") - start) / args.paced * 1e6
        print(f"  {who:7} CPU {med('paced', who, 'cpu_s'):.3f}s  start-up {start:.3f}s  net {net:.1f} us a report")


if __name__ == "__main__":
    main()

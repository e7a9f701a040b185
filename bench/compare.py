#!/usr/bin/env python3
"""Builds of the program side by side, with the Node.js peer, in alternating rounds: N small
reports from the bench stream into a pipe, N from the project's own service at full speed, and a
paced run (one report a millisecond) net of each program's start-up. What a change bought.

  compare.py --before BIN --after BIN [--build NAME=BIN ...] --service BIN [--reports N]
             [--paced N] [--rounds R] [--kinds pipe,service,paced] [--load quiet,busy] [--no-node]

BIN are programs built for wss://localhost:PORT (`tovu-status-bench` of build folders, PORT the
build's TOVU_BENCH_PORT). `--load busy` runs each round's runs again beside one process that keeps
a processor busy; run the whole under `taskset -c A,B` to make that one of two.
"""
import argparse
import contextlib
import statistics
import tempfile

import e2e


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before")
    p.add_argument("--after")
    p.add_argument("--build", action="append", default=[], metavar="NAME=BIN", help="a further build")
    p.add_argument("--service")
    p.add_argument("--port", type=int, default=47444)
    p.add_argument("--reports", type=int, default=200000)
    p.add_argument("--paced", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--kinds", default="pipe,service,paced")
    p.add_argument("--load", default="quiet")
    p.add_argument("--no-node", action="store_true")
    args = p.parse_args()
    builds = {}
    for name, exe in (("before", args.before), ("after", args.after)):
        if exe:
            builds[name] = exe
    for b in args.build:
        name, _, exe = b.partition("=")
        builds[name] = exe
    if not args.no_node:
        builds["node"] = None
    kinds = args.kinds.split(",")
    loads = args.load.split(",")
    if ("service" in kinds or "paced" in kinds) and not args.service:
        p.error("--service is needed for the service and paced runs")
    pki = e2e.make_pki(tempfile.mkdtemp(prefix="tovu-compare."))
    runs = {}

    def add(load, kind, who, row):
        runs.setdefault((load, kind, who), []).append(row)

    for _ in range(args.rounds):
        for load in loads:
            with e2e.BusyProcess() if load == "busy" else contextlib.nullcontext():
                for who, exe in builds.items():
                    a = argparse.Namespace(**{**vars(args), "client": exe})
                    kind = "node" if exe is None else "client"
                    if "pipe" in kinds:
                        add(load, "pipe", who, e2e.stream_run(a, pki, kind, "pipe", args.reports))
                    if "service" in kinds:
                        add(load, "service", who,
                            e2e.service_run(a, kind, "pipe", args.reports, tempfile.mkdtemp(), 0))
                    if "paced" in kinds:
                        add(load, "paced", who, e2e.service_run(a, kind, "pipe", args.paced, tempfile.mkdtemp(), 1))
                        add(load, "start", who, e2e.service_run(a, kind, "pipe", 0, tempfile.mkdtemp(), 1))

    def col(load, kind, who, key):
        return [r[key] for r in runs[(load, kind, who)]]

    def med(load, kind, who, key):
        return statistics.median(col(load, kind, who, key))

    print(f"medians of {args.rounds} alternating rounds (range in brackets); stdout into a pipe")
    for load in loads:
        print(f"-- {load}" + (" (one busy process beside)" if load == "busy" else ""))
        for kind, what in (("pipe", f"{args.reports:,} reports from the bench stream"),
                           ("service", f"{args.reports:,} reports from the own service at full speed")):
            if kind not in kinds:
                continue
            print(what)
            for who in builds:
                t = col(load, kind, who, "stream_s")
                print(f"  {who:14} {med(load, kind, who, 'rate'):>10,.0f} reports/s  {statistics.median(t):.3f}s "
                      f"[{min(t):.3f}-{max(t):.3f}]  CPU {med(load, kind, who, 'cpu_s'):.3f}s")
        if "paced" in kinds:
            print(f"{args.paced:,} reports at one a millisecond, CPU net of a run with no reports")
            for who in builds:
                start = med(load, "start", who, "cpu_s")
                net = (med(load, "paced", who, "cpu_s") - start) / args.paced * 1e6
                print(f"  {who:14} CPU {med(load, 'paced', who, 'cpu_s'):.3f}s  start-up {start:.3f}s  "
                      f"net {net:.1f} us a report")


if __name__ == "__main__":
    main()

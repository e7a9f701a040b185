#!/usr/bin/env python3
"""End-to-end figures of the client against a local stream, side by side with a Node.js peer
on the ws package, the floor of one write(2) per line, and the two-thread floor (the same lines
handed through the program's channel to a writing thread), with the targets and whether each
is met. The bulk run is also taken beside one busy process, and the client's slowdown printed
next to Node's.

  e2e.py --client BIN --floor BIN --floor2 BIN [--service BIN] [--port P] [--reports N]
         [--valgrind [--memcheck-client BIN]]

BIN is the program built for wss://localhost:P. Prints a table and the ratios; with --json
FILE also writes the raw figures there.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWERS = b"bench-token\n1\ndemo\nwww\n"


def make_pki(d):
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "key.pem", "csr.pem", "cert.pem"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                "extendedKeyUsage=serverAuth\n")
    q = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA"], **q)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=localhost"], **q)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **q)
    return ca, cert, key


class Server:
    def __init__(self, args, pki, reports=0, message_bytes=None):
        cmd = [sys.executable, os.path.join(HERE, "stream_server.py"), "--cert", pki[1], "--key", pki[2],
               "--port", str(args.port)]
        cmd += ["--message-bytes", str(message_bytes)] if message_bytes is not None else ["--reports", str(reports)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "listening":
            raise SystemExit("stream server did not start")

    def times(self):
        out = self.proc.stdout.readline()
        self.proc.wait(timeout=60)
        t = json.loads(out)
        if "error" in t:
            raise SystemExit("stream server: " + t["error"])
        return t


class Usage:
    """CPU seconds and peak RSS of one process, as GNU time reports them: measured from inside
    a small parent, since a child forked from this Python process would count its memory."""

    def __init__(self, path):
        with open(path) as f:
            user, sys_, rss, nivcsw, nvcsw = f.read().split()[-5:]
        self.ru_utime, self.ru_stime, self.ru_maxrss = float(user), float(sys_), int(rss)
        self.ru_nivcsw, self.ru_nvcsw = int(nivcsw), int(nvcsw)


class Service:
    """The project's local status service, streaming `reports` reports as fast as it can."""

    def __init__(self, args, reports, pki_dir, interval_ms=0):
        self.proc = subprocess.Popen([args.service, "--port", str(args.port), "--pki-dir", pki_dir,
                                      "--count", str(reports), "--interval", str(interval_ms), "--token", "bench-token",
                                      "--once"], stdout=subprocess.PIPE, text=True)
        self.ca = None
        for line in self.proc.stdout:
            if line.startswith("ca certificate: "):
                self.ca = line.split(": ", 1)[1].strip()
            if line.startswith("listening"):
                break
        if not self.ca:
            raise SystemExit("status service did not start")

    def done(self):
        self.proc.wait(timeout=120)


def run_who(args, who, env, stdout_to, sample=False):
    """Runs the program (answering its questions) or the Node.js peer against the local port."""
    if who == "client":
        return run([args.client], env, stdout_to, ANSWERS, sample)
    return run(["node", os.path.join(HERE, "peer", "client.js"), f"wss://localhost:{args.port}"], env, stdout_to,
               sample=sample)


def service_run(args, who, stdout_to, reports, pki_dir, interval_ms=0):
    service = Service(args, reports, pki_dir, interval_ms)
    pki = (service.ca, None, None)
    env = client_env(args, pki)
    start, end, ru = run_who(args, who, env, stdout_to)
    service.done()
    return {"who": who, "to": stdout_to, "reports": reports, "wall_s": end - start, "stream_s": end - start,
            "rate": reports / (end - start), "cpu_s": ru.ru_utime + ru.ru_stime, "maxrss_kb": ru.ru_maxrss}


class MemorySampler(threading.Thread):
    """Samples /proc/PID/smaps_rollup of the program under GNU time (the child of `parent`) every
    few milliseconds while it runs; keeps the largest Anonymous and Private_Dirty seen, in kB."""

    def __init__(self, parent):
        super().__init__(daemon=True)
        self.parent, self.anon_kb, self.dirty_kb, self.stop = parent, 0, 0, threading.Event()

    def run(self):
        pid = None
        while pid is None and not self.stop.is_set():
            try:
                with open(f"/proc/{self.parent}/task/{self.parent}/children") as f:
                    kids = f.read().split()
                pid = kids[0] if kids else None
            except OSError:
                return
        while not self.stop.wait(0.005):
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    fields = dict(l.split(":", 1) for l in f if ":" in l and not l.startswith("0"))
            except (OSError, ValueError):
                return
            anon = int(fields.get("Anonymous", "0 kB").split()[0])
            dirty = int(fields.get("Private_Dirty", "0 kB").split()[0])
            self.anon_kb, self.dirty_kb = max(self.anon_kb, anon), max(self.dirty_kb, dirty)


def run(cmd, env, stdout_to, stdin_bytes=None, sample=False):
    """Runs cmd with stdout to /dev/null or through a pipe to cat; returns start, end, usage
    (with the private memory seen while it ran when `sample`)."""
    fd, usage_file = tempfile.mkstemp(prefix="tovu-bench-usage.")
    os.close(fd)
    cmd = ["/usr/bin/time", "-f", "%U %S %M %c %w", "-o", usage_file] + cmd
    stdin = subprocess.PIPE if stdin_bytes else subprocess.DEVNULL
    start = time.monotonic()
    sink = None
    if stdout_to == "pipe":
        proc = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.PIPE)
        sink = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        proc.stdout.close()
    else:
        proc = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.DEVNULL)
    sampler = MemorySampler(proc.pid) if sample else None
    if sampler:
        sampler.start()
    if stdin_bytes:
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
    proc.wait()
    end = time.monotonic()
    if sampler:
        sampler.stop.set()
        sampler.join()
    if sink:
        sink.wait()
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[5]} exited with {proc.returncode}")
    usage = Usage(usage_file)
    os.unlink(usage_file)
    if sampler:
        usage.anon_kb, usage.dirty_kb = sampler.anon_kb, sampler.dirty_kb
    return start, end, usage


class BusyProcess:
    """One process that keeps a core busy (a shell's empty loop) while the block runs."""

    def __enter__(self):
        self.proc = subprocess.Popen(["sh", "-c", "while :; do :; done"])
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def busy_rounds(args, pki, n, rounds):
    """The bulk run into a pipe, quiet and with one busy process beside, alternating in each
    round: the client, the Node.js peer and the two-thread floor."""
    rows = []
    for _ in range(rounds):
        for load in ("quiet", "busy"):
            ctx = BusyProcess() if load == "busy" else contextlib.nullcontext()
            with ctx:
                for who in ("client", "node", "floor2"):
                    r = floor_run(args, n, "pipe", who) if who == "floor2" else stream_run(args, pki, who, "pipe", reports=n)
                    rows.append(dict(r, load=load))
    return rows


def client_env(args, pki):
    env = dict(os.environ, SSL_CERT_FILE=pki[0], NODE_EXTRA_CA_CERTS=pki[0])
    for k in ("HTTPS_PROXY", "https_proxy", "SSL_CERT_DIR"):
        env.pop(k, None)
    return env


def stream_run(args, pki, who, stdout_to, reports=0, message_bytes=None, sample=False):
    server = Server(args, pki, reports, message_bytes)
    env = client_env(args, pki)
    start, end, ru = run_who(args, who, env, stdout_to, sample)
    t = server.times()
    stream_s = end - t["request"]
    return {"who": who, "to": stdout_to, "reports": reports, "message_bytes": message_bytes,
            "wall_s": end - start, "stream_s": stream_s,
            "rate": (reports / stream_s) if reports else None,
            "cpu_s": ru.ru_utime + ru.ru_stime, "user_s": ru.ru_utime, "sys_s": ru.ru_stime,
            "maxrss_kb": ru.ru_maxrss, "anon_kb": getattr(ru, "anon_kb", None),
            "dirty_kb": getattr(ru, "dirty_kb", None), "switches": ru.ru_nivcsw + ru.ru_nvcsw}


def floor_run(args, reports, stdout_to, who="floor"):
    exe = args.floor if who == "floor" else args.floor2
    start, end, ru = run([exe, str(reports)], dict(os.environ), stdout_to)
    return {"who": who, "to": stdout_to, "reports": reports, "wall_s": end - start,
            "stream_s": end - start, "rate": reports / (end - start),
            "cpu_s": ru.ru_utime + ru.ru_stime, "maxrss_kb": ru.ru_maxrss,
            "switches": ru.ru_nivcsw + ru.ru_nvcsw}


def first_prompt(args, pki, cmd, runs=20):
    """From just before the program is started to its first byte on standard output."""
    env = client_env(args, pki)
    times = []
    for _ in range(runs):
        start = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        os.read(proc.stdout.fileno(), 64)
        times.append(time.monotonic() - start)
        proc.stdin.close()
        proc.stdout.close()
        proc.wait()
    return times


def connection_setup(args, pki, runs=10):
    """From the rule line on stdout (printed just before connecting) to the request's arrival."""
    env = client_env(args, pki)
    times = []
    for _ in range(runs):
        server = Server(args, pki, reports=1)
        proc = subprocess.Popen([args.client], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc.stdin.write(ANSWERS)
        proc.stdin.close()
        seen = b""
        while b"---" not in seen:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit("no rule line")
            seen += chunk
        rule = time.monotonic()
        proc.stdout.read()
        proc.wait()
        times.append(server.times()["request"] - rule)
    return times


def valgrind(args, pki, reports=2000):
    server = Server(args, pki, reports)
    env = client_env(args, pki)
    log = os.path.join(tempfile.gettempdir(), "tovu-bench-valgrind.log")
    proc = subprocess.run(["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=definite,indirect,possible",
                           "--error-exitcode=99", f"--log-file={log}", args.memcheck_client or args.client],
                          env=env, input=ANSWERS, stdout=subprocess.PIPE)
    server.times()
    lines = proc.stdout.decode(errors="replace").count("\n")
    with open(log) as f:
        text = f.read()
    lines_ = [l.split("== ", 1)[-1] for l in text.splitlines()]
    summary = [l for l in lines_ if "ERROR SUMMARY" in l or "definitely lost" in l or "indirectly lost" in l
               or "possibly lost" in l or "still reachable" in l or "in use at exit" in l]
    # Where blocks still reachable at exit were made (libstdc++'s emergency exception pool is one).
    for i, l in enumerate(lines_):
        if "are still reachable in loss record" in l:
            summary += ["  " + x.strip() for x in lines_[i + 1:i + 3]]
    return {"exit": proc.returncode, "lines": lines, "summary": summary, "log": log}


def fmt_rate(r):
    return f"{r:12,.0f}" if r else " " * 12


class Bars:
    """The targets, each printed with its figure and whether it is met."""

    def __init__(self):
        self.rows = []

    def check(self, name, ok, figure):
        self.rows.append((name, ok, figure))

    def print(self):
        print("\nbars:")
        for name, ok, figure in self.rows:
            print(f"  [{'met' if ok else 'MISSED'}] {name}: {figure}")


def med(rows, key):
    return statistics.median(r[key] for r in rows)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--floor2", required=True, help="the two-thread floor")
    p.add_argument("--port", type=int, default=47444)
    p.add_argument("--reports", type=int, default=200000)
    p.add_argument("--rounds", type=int, default=7, help="alternating runs per contender")
    p.add_argument("--busy-rounds", type=int, default=5, help="rounds of the run beside a busy process")
    p.add_argument("--big-mb", type=int, default=64)
    p.add_argument("--memory-n", default="20000,200000,1000000,10000000",
                   help="stream lengths at which private memory is sampled")
    p.add_argument("--paced", type=int, default=2000, help="reports at one a millisecond")
    p.add_argument("--valgrind", action="store_true")
    p.add_argument("--memcheck-client", help="the program on the shared C library, for valgrind (default: --client)")
    p.add_argument("--service", help="the local status service, for a run of N reports through it")
    p.add_argument("--baseline", help="an earlier build of the program, whose start-up is timed beside it")
    p.add_argument("--json")
    args = p.parse_args()
    n = args.reports
    out = {}
    bars = Bars()
    with tempfile.TemporaryDirectory() as d:
        pki = make_pki(d)
        spki = os.path.join(d, "service-pki")

        # Small reports into a pipe: every contender once per round, in turn.
        rounds = []
        for _ in range(args.rounds):
            rounds.append({"client": stream_run(args, pki, "client", "pipe", reports=n),
                           "node": stream_run(args, pki, "node", "pipe", reports=n),
                           "floor": floor_run(args, n, "pipe"),
                           "floor2": floor_run(args, n, "pipe", "floor2")})
        out["pipe_rounds"] = rounds
        print(f"\n{n:,} small reports, stdout into `cat > /dev/null`; medians of {len(rounds)} alternating runs "
              f"(reports/s over the stream; CPU and peak RSS of the whole process)")
        print(f"{'who':8} {'reports/s':>12} {'stream s':>9} {'CPU s':>7} {'peak RSS':>10}")
        names = {"client": "client", "node": "node", "floor2": "2-thread floor", "floor": "1-thread floor"}
        for who in ("client", "node", "floor2", "floor"):
            rs = [r[who] for r in rounds]
            print(f"{names[who]:14} {med(rs, 'rate'):12,.0f} {med(rs, 'stream_s'):9.3f} {med(rs, 'cpu_s'):7.3f} "
                  f"{med(rs, 'maxrss_kb') / 1024:8.1f}MB")
        print("ratios per round (client time / 2-thread floor, client / 1-thread floor, client/node reports/s):")
        per = [(r["client"]["stream_s"] / r["floor2"]["stream_s"], r["client"]["stream_s"] / r["floor"]["stream_s"],
                r["client"]["rate"] / r["node"]["rate"]) for r in rounds]
        for i, (a, b, c) in enumerate(per):
            print(f"  round {i + 1}: {a:.2f}x  {b:.2f}x  {c:.2f}x")
        f2 = statistics.median(x[0] for x in per)
        cn = statistics.median(x[2] for x in per)
        print(f"  median: {f2:.2f}x  {statistics.median(x[1] for x in per):.2f}x  {cn:.2f}x")
        bars.check("client / two-thread floor <= 1.3 into a pipe", f2 <= 1.3, f"median {f2:.2f}x")
        bars.check("client reports/s >= 2.5x node's into a pipe", cn >= 2.5, f"median {cn:.2f}x")
        peak = med([r["client"] for r in rounds], "maxrss_kb") / 1024
        # Before these changes: 7.0 to 7.2 MB from run to run (bench/RESULTS.md, earlier record).
        bars.check("peak RSS while streaming not above before (7.0-7.2 MB)", peak <= 7.2, f"median {peak:.1f} MB")

        # The same beside one busy process: a handover that spins while its partner waits for a
        # core shows here, and only here.
        rows = busy_rounds(args, pki, n, args.busy_rounds)
        out["busy_rounds"] = rows
        print(f"\n{n:,} small reports into a pipe, quiet and with one busy process beside "
              f"(`sh -c 'while :; do :; done'`), alternating; medians of {args.busy_rounds} rounds")
        print(f"{'who':14} {'quiet s':>8} {'busy s':>8} {'slowdown':>9} {'CPU quiet':>10} {'CPU busy':>9} "
              f"{'switches/report q/b':>20}")
        slow = {}
        for who in ("client", "node", "floor2"):
            q = [r for r in rows if r["who"] == who and r["load"] == "quiet"]
            b = [r for r in rows if r["who"] == who and r["load"] == "busy"]
            slow[who] = med(b, "stream_s") / med(q, "stream_s")
            print(f"{names[who]:14} {med(q, 'stream_s'):8.3f} {med(b, 'stream_s'):8.3f} {slow[who]:8.2f}x "
                  f"{med(q, 'cpu_s'):10.3f} {med(b, 'cpu_s'):9.3f} "
                  f"{med(q, 'switches') / n:9.2f} / {med(b, 'switches') / n:.2f}")
        busy_client = med([r for r in rows if r["who"] == "client" and r["load"] == "busy"], "stream_s")
        busy_node = med([r for r in rows if r["who"] == "node" and r["load"] == "busy"], "stream_s")
        bars.check("one busy process beside: client time <= 2x its quiet time", slow["client"] <= 2.0,
                   f"{slow['client']:.2f}x (node {slow['node']:.2f}x)")
        bars.check("one busy process beside: client no slower than node", busy_client <= busy_node,
                   f"{busy_client:.3f}s against {busy_node:.3f}s")

        # The same to /dev/null, once, for reference.
        rows = [stream_run(args, pki, "client", "devnull", reports=n), stream_run(args, pki, "node", "devnull", reports=n),
                floor_run(args, n, "devnull", "floor2"), floor_run(args, n, "devnull")]
        out["devnull"] = rows
        print(f"\n{n:,} small reports, stdout to /dev/null, one run each:")
        for r in rows:
            print(f"  {names[r['who']]:14} {fmt_rate(r['rate'])} reports/s {r['stream_s']:7.3f}s  CPU {r['cpu_s']:.3f}s")

        # Private memory while streaming, as the stream grows.
        scale = []
        for m in (int(x) for x in args.memory_n.split(",")):
            scale.append(stream_run(args, pki, "client", "devnull", reports=m, sample=True))
        out["scale"] = scale
        print("\nprivate memory while streaming (client, stdout to /dev/null; largest sample of "
              "/proc/PID/smaps_rollup):")
        for r in scale:
            print(f"  N={r['reports']:>10,}  Anonymous {r['anon_kb'] / 1024:5.2f}MB  Private_Dirty "
                  f"{r['dirty_kb'] / 1024:5.2f}MB  peak RSS {r['maxrss_kb'] / 1024:5.1f}MB  {fmt_rate(r['rate'])} reports/s")
        top = max(max(r["anon_kb"], r["dirty_kb"]) for r in scale) / 1024
        spread = (max(r["anon_kb"] for r in scale) - min(r["anon_kb"] for r in scale)) / 1024
        bars.check("private memory <= 1.5 MB while streaming", top <= 1.5, f"largest {top:.2f} MB")
        bars.check("private memory flat in N", spread <= 0.25,
                   f"Anonymous varies by {spread:.2f} MB from N={scale[0]['reports']:,} to N={scale[-1]['reports']:,}")

        big = []
        mb = args.big_mb
        for size in (mb // 4, mb // 2, mb):
            for who in ("client", "node"):
                big.append(stream_run(args, pki, who, "pipe", message_bytes=size << 20))
        out["big"] = big
        print("\none large message, stdout to a pipe:")
        for r in big:
            print(f"  {r['who']:6} {r['message_bytes'] >> 20:3d}MB  {r['stream_s']:7.3f}s  "
                  f"{(r['message_bytes'] >> 20) / r['stream_s']:7.1f}MB/s  CPU {r['cpu_s']:.3f}s  "
                  f"peak RSS {r['maxrss_kb'] / 1024:.1f}MB  ({r['maxrss_kb'] / 1024 / (r['message_bytes'] >> 20):.2f}x)")
        last = [r for r in big if r["who"] == "client" and r["message_bytes"] == mb << 20][0]
        x = last["maxrss_kb"] / 1024 / mb
        bars.check(f"{mb} MB message: peak RSS <= 2.2x its size", x <= 2.2, f"{x:.2f}x")

        # Start-up moves with the machine's state from run to run, so it is judged only against an
        # earlier build timed in the same batches, alternating.
        fp, base, cs, old_fp, old_cs = [], [], [], [], []
        old_args = argparse.Namespace(**{**vars(args), "client": args.baseline})
        for _ in range(3):
            fp += first_prompt(args, pki, [args.client], runs=7)
            base += first_prompt(args, pki, [args.floor, "1"], runs=7)
            cs += connection_setup(args, pki, runs=4)
            if args.baseline:
                old_fp += first_prompt(args, pki, [args.baseline], runs=7)
                old_cs += connection_setup(old_args, pki, runs=4)
        out["first_prompt_ms"] = [t * 1000 for t in fp]
        out["first_byte_floor_ms"] = [t * 1000 for t in base]
        out["setup_ms"] = [t * 1000 for t in cs]
        print(f"\ntime to first prompt (start to first byte on stdout, {len(fp)} runs): "
              f"median {statistics.median(fp) * 1000:.2f} ms, max {max(fp) * 1000:.2f} ms; "
              f"a trivial program's first byte: median {statistics.median(base) * 1000:.2f} ms")
        print(f"connection set-up (rule line to request received: resolve, TCP, TLS, handshake, "
              f"send; {len(cs)} runs): median {statistics.median(cs) * 1000:.2f} ms, max {max(cs) * 1000:.2f} ms")
        if args.baseline:
            out["baseline_first_prompt_ms"] = [t * 1000 for t in old_fp]
            out["baseline_setup_ms"] = [t * 1000 for t in old_cs]
            print(f"the baseline build, in the same batches: first prompt median {statistics.median(old_fp) * 1000:.2f} ms, "
                  f"connection set-up median {statistics.median(old_cs) * 1000:.2f} ms")
            fpr = statistics.median(fp) / statistics.median(old_fp)
            csr = statistics.median(cs) / statistics.median(old_cs)
            bars.check("first prompt no slower than the baseline (within 10%)", fpr <= 1.1, f"{fpr:.2f}x the baseline's")
            bars.check("connection set-up no slower than the baseline (within 10%)", csr <= 1.1,
                       f"{csr:.2f}x the baseline's")
        else:
            print("start-up not judged: no baseline build (make bench BENCH_BASELINE=<git revision>)")

        if args.service:
            srows = []
            for _ in range(3):
                for who in ("client", "node"):
                    srows.append(service_run(args, who, "pipe", n, spki))
            out["service"] = srows
            print(f"\n{n:,} reports from the local status service at full speed (one write per report on its "
                  f"side), stdout into a pipe; medians of 3 alternating runs (wall time of the whole run)")
            by = {w: [r for r in srows if r["who"] == w] for w in ("client", "node")}
            for w, rs in by.items():
                print(f"  {w:8} {med(rs, 'rate'):12,.0f} reports/s {med(rs, 'wall_s'):8.3f}s  CPU {med(rs, 'cpu_s'):.3f}s  "
                      f"peak RSS {med(rs, 'maxrss_kb') / 1024:.1f}MB")
            rate = med(by["client"], "rate") / med(by["node"], "rate")
            cpu = med(by["client"], "cpu_s") / med(by["node"], "cpu_s")
            print(f"  client/node reports/s {rate:.2f}x, CPU {cpu:.2f}x")
            bars.check("own service, full speed: reports/s at least node's", rate >= 1.0, f"{rate:.2f}x")
            bars.check("own service, full speed: CPU at most 0.7x node's", cpu <= 0.7, f"{cpu:.2f}x")

            # Paced: one report a millisecond. CPU per report net of start-up, which is a run of no reports.
            paced = []
            for _ in range(3):
                for who in ("client", "node"):
                    paced.append(dict(service_run(args, who, "pipe", args.paced, spki, 1), kind="paced"))
                    paced.append(dict(service_run(args, who, "pipe", 0, spki), kind="empty"))
            out["paced"] = paced
            print(f"\n{args.paced:,} reports at one a millisecond from the local status service, stdout into a "
                  f"pipe; medians of 3 alternating runs; start-up = a run with no reports")
            net = {}
            for w in ("client", "node"):
                cp = med([r for r in paced if r["who"] == w and r["kind"] == "paced"], "cpu_s")
                ce = med([r for r in paced if r["who"] == w and r["kind"] == "empty"], "cpu_s")
                net[w] = (cp - ce) / args.paced
                print(f"  {w:8} CPU {cp:.3f}s, start-up {ce:.3f}s, net {net[w] * 1e6:.1f} us a report")
            pr = net["client"] / net["node"] if net["node"] > 0 else float("inf")
            bars.check("paced: client CPU a report (net of start-up) at most half node's", pr <= 0.5, f"{pr:.2f}x")

        if args.valgrind:
            v = valgrind(args, pki)
            out["valgrind"] = v
            print(f"\nvalgrind memcheck, {v['lines']} lines printed, exit {v['exit']}:")
            for l in v["summary"]:
                print("  " + l)
        bars.print()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End-to-end figures of the client against a local stream, side by side with a Node.js peer
on the ws package and with the floor of one write(2) per line.

  e2e.py --client BIN --floor BIN --port P [--reports N] [--valgrind]

BIN is the program built for wss://localhost:P. Prints a table and the ratios; with --json
FILE also writes the raw figures there.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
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
            user, sys_, rss = f.read().split()[-3:]
        self.ru_utime, self.ru_stime, self.ru_maxrss = float(user), float(sys_), int(rss)


class Service:
    """The project's local status service, streaming `reports` reports as fast as it can."""

    def __init__(self, args, reports, pki_dir):
        self.proc = subprocess.Popen([args.service, "--port", str(args.port), "--pki-dir", pki_dir,
                                      "--count", str(reports), "--interval", "0", "--token", "bench-token",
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


def run_who(args, who, env, stdout_to):
    """Runs the program (answering its questions) or the Node.js peer against the local port."""
    if who == "client":
        return run([args.client], env, stdout_to, ANSWERS)
    return run(["node", os.path.join(HERE, "peer", "client.js"), f"wss://localhost:{args.port}"], env, stdout_to)


def service_run(args, who, stdout_to, reports, pki_dir):
    service = Service(args, reports, pki_dir)
    pki = (service.ca, None, None)
    env = client_env(args, pki)
    start, end, ru = run_who(args, who, env, stdout_to)
    service.done()
    return {"who": who, "to": stdout_to, "reports": reports, "wall_s": end - start, "stream_s": end - start,
            "rate": reports / (end - start), "cpu_s": ru.ru_utime + ru.ru_stime, "maxrss_kb": ru.ru_maxrss}


def run(cmd, env, stdout_to, stdin_bytes=None):
    """Runs cmd with stdout to /dev/null or through a pipe to cat; returns start, end, usage."""
    fd, usage_file = tempfile.mkstemp(prefix="tovu-bench-usage.")
    os.close(fd)
    cmd = ["/usr/bin/time", "-f", "%U %S %M", "-o", usage_file] + cmd
    stdin = subprocess.PIPE if stdin_bytes else subprocess.DEVNULL
    start = time.monotonic()
    sink = None
    if stdout_to == "pipe":
        proc = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.PIPE)
        sink = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        proc.stdout.close()
    else:
        proc = subprocess.Popen(cmd, env=env, stdin=stdin, stdout=subprocess.DEVNULL)
    if stdin_bytes:
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
    proc.wait()
    end = time.monotonic()
    if sink:
        sink.wait()
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[5]} exited with {proc.returncode}")
    usage = Usage(usage_file)
    os.unlink(usage_file)
    return start, end, usage


def client_env(args, pki):
    env = dict(os.environ, SSL_CERT_FILE=pki[0], NODE_EXTRA_CA_CERTS=pki[0])
    for k in ("HTTPS_PROXY", "https_proxy", "SSL_CERT_DIR"):
        env.pop(k, None)
    return env


def stream_run(args, pki, who, stdout_to, reports=0, message_bytes=None):
    server = Server(args, pki, reports, message_bytes)
    env = client_env(args, pki)
    start, end, ru = run_who(args, who, env, stdout_to)
    t = server.times()
    stream_s = end - t["request"]
    return {"who": who, "to": stdout_to, "reports": reports, "message_bytes": message_bytes,
            "wall_s": end - start, "stream_s": stream_s,
            "rate": (reports / stream_s) if reports else None,
            "cpu_s": ru.ru_utime + ru.ru_stime, "user_s": ru.ru_utime, "sys_s": ru.ru_stime,
            "maxrss_kb": ru.ru_maxrss}


def floor_run(args, reports, stdout_to):
    start, end, ru = run([args.floor, str(reports)], dict(os.environ), stdout_to)
    return {"who": "floor", "to": stdout_to, "reports": reports, "wall_s": end - start,
            "stream_s": end - start, "rate": reports / (end - start),
            "cpu_s": ru.ru_utime + ru.ru_stime, "maxrss_kb": ru.ru_maxrss}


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
                           "--error-exitcode=99", f"--log-file={log}", args.client],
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--port", type=int, default=47444)
    p.add_argument("--reports", type=int, default=200000)
    p.add_argument("--big-mb", type=int, default=64)
    p.add_argument("--valgrind", action="store_true")
    p.add_argument("--service", help="the local status service, for a run of N reports through it")
    p.add_argument("--json")
    args = p.parse_args()
    n = args.reports
    out = {}
    with tempfile.TemporaryDirectory() as d:
        pki = make_pki(d)
        rows = []
        for to in ("devnull", "pipe"):
            rows.append(stream_run(args, pki, "client", to, reports=n))
            rows.append(stream_run(args, pki, "node", to, reports=n))
            rows.append(floor_run(args, n, to))
        out["small"] = rows
        print(f"\n{n:,} small reports (reports/s over the stream; CPU and peak RSS of the whole process)")
        print(f"{'who':8} {'stdout':8} {'reports/s':>12} {'stream s':>9} {'CPU s':>7} {'peak RSS':>10}")
        for r in rows:
            print(f"{r['who']:8} {r['to']:8} {fmt_rate(r['rate'])} {r['stream_s']:9.3f} {r['cpu_s']:7.3f} "
                  f"{r['maxrss_kb'] / 1024:8.1f}MB")
        by = {(r["who"], r["to"]): r for r in rows}
        print("\nratios:")
        for to in ("devnull", "pipe"):
            c, nd, fl = by[("client", to)], by[("node", to)], by[("floor", to)]
            print(f"  {to:8} client/node reports/s: {c['rate'] / nd['rate']:.2f}x   "
                  f"floor/client time: {c['stream_s'] / fl['stream_s']:.2f}x   "
                  f"node/client CPU: {nd['cpu_s'] / c['cpu_s']:.2f}x")

        scale = []
        for m in (n // 10, n, n * 5):
            scale.append(stream_run(args, pki, "client", "devnull", reports=m))
        out["scale"] = scale
        print("\npeak RSS as N grows (client, stdout to /dev/null):")
        for r in scale:
            print(f"  N={r['reports']:>9,}  {r['maxrss_kb'] / 1024:6.1f}MB  {fmt_rate(r['rate'])} reports/s")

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
                  f"peak RSS {r['maxrss_kb'] / 1024:.1f}MB")

        fp = first_prompt(args, pki, [args.client])
        base = first_prompt(args, pki, [args.floor, "1"])
        out["first_prompt_ms"] = [t * 1000 for t in fp]
        out["first_byte_floor_ms"] = [t * 1000 for t in base]
        print(f"\ntime to first prompt (start to first byte on stdout, {len(fp)} runs): "
              f"median {statistics.median(fp) * 1000:.2f} ms, max {max(fp) * 1000:.2f} ms; "
              f"a trivial program's first byte: median {statistics.median(base) * 1000:.2f} ms")
        cs = connection_setup(args, pki)
        out["setup_ms"] = [t * 1000 for t in cs]
        print(f"connection set-up (rule line to request received: resolve, TCP, TLS, handshake, "
              f"send; {len(cs)} runs): median {statistics.median(cs) * 1000:.2f} ms, max {max(cs) * 1000:.2f} ms")

        if args.service:
            srows = []
            for to in ("devnull", "pipe"):
                for who in ("client", "node"):
                    srows.append(service_run(args, who, to, n, os.path.join(d, "service-pki")))
            out["service"] = srows
            print(f"\n{n:,} reports from the local status service (one write per report on its side; "
                  f"wall time of the whole run)")
            for r in srows:
                print(f"  {r['who']:8} {r['to']:8} {fmt_rate(r['rate'])} reports/s {r['wall_s']:8.3f}s  "
                      f"CPU {r['cpu_s']:.3f}s  peak RSS {r['maxrss_kb'] / 1024:.1f}MB")
            sb = {(r["who"], r["to"]): r for r in srows}
            for to in ("devnull", "pipe"):
                print(f"  {to:8} client/node reports/s: {sb[('client', to)]['rate'] / sb[('node', to)]['rate']:.2f}x")

        if args.valgrind:
            v = valgrind(args, pki)
            out["valgrind"] = v
            print(f"\nvalgrind memcheck, {v['lines']} lines printed, exit {v['exit']}:")
            for l in v["summary"]:
                print("  " + l)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()

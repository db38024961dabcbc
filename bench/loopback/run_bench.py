#!/usr/bin/env python3
"""Loopback benchmark of libqmxrtsp against the floor receiver, a design-limit
receiver, FFmpeg and GStreamer's rtspsrc. Driven by bench/run.sh; see
bench/README.md."""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLIENTS = ["library", "floor", "design-limit", "ffmpeg", "rtspsrc"]
# Only when --clients names them: the floor reading with the library's own
# 128 KiB mark (the same number of reads as the library below 26 Mbit/s).
OPTIONAL_CLIENTS = ["floor-128k"]
# QMX_BENCH_BASE=/path/to/another/build/bench/bin/bench_client adds "library-base",
# for instance the library of main, to compare before and after a change.
BASE = os.environ.get("QMX_BENCH_BASE", "")
if BASE:
    CLIENTS.insert(1, "library-base")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.a = args
        self.bin = os.path.join(args.build, "bench", "bin")
        self.tmp = tempfile.mkdtemp(prefix="qmxbench-")
        self.shim = os.path.join(self.bin, "libqmx_alloc_shim.so")
        self.out = []  # lines of the result report (markdown)

    # ---- processes -----------------------------------------------------------------

    def start_sender(self, rate=0.0, seconds=0.0):
        report = os.path.join(self.tmp, "sender-%d.txt" % time.monotonic_ns())
        cmd = [os.path.join(self.bin, "bench_sender"), "--file", self.a.media, "--report", report]
        if rate:
            cmd += ["--rate", str(rate), "--seconds", str(seconds)]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(p.stdout.readline())
        self.port = port
        return p, report, "rtsp://127.0.0.1:%d/prog.ts" % port

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def client_cmd(self, name, url):
        if name == "library":
            return [os.path.join(self.bin, "bench_client"), "pull", url, "--timeout", "300"]
        if name == "library-base":
            return [BASE, "pull", url, "--timeout", "300"]
        if name == "floor":
            return [os.path.join(self.bin, "bench_floor"), url]
        if name == "floor-128k":
            return [os.path.join(self.bin, "bench_floor"), "--lowat", "131072", url]
        if name == "design-limit":
            return [os.path.join(self.bin, "bench_design_limit"), url]
        if name == "ffmpeg":
            return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                    "-i", url, "-c", "copy", "-f", "null", "-"]
        if name == "rtspsrc":
            return ["gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "!",
                    "rtpmp2tdepay", "!", "fakesink"]
        raise ValueError(name)

    @staticmethod
    def sender_lines(report, n, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(report):
                with open(report) as f:
                    lines = [l for l in f.read().splitlines() if l.startswith("bytes=")]
                if len(lines) >= n:
                    return [dict(kv.split("=") for kv in l.split()) for l in lines]
            time.sleep(0.05)
        raise RuntimeError("sender reported no session")

    # ---- full speed ----------------------------------------------------------------

    def full_speed(self):
        rounds = self.a.rounds
        sender, report, url = self.start_sender()
        res = {c: [] for c in CLIENTS}
        n = 0
        try:
            for r in range(rounds):
                order = CLIENTS[r % len(CLIENTS):] + CLIENTS[:r % len(CLIENTS)]  # interleaved, rotated
                for c in order:
                    p = subprocess.Popen(self.client_cmd(c, url), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    _, status, ru = os.wait4(p.pid, 0)
                    p.returncode = status
                    n += 1
                    s = self.sender_lines(report, n)[-1]
                    b, secs = int(s["bytes"]), float(s["secs"])
                    cpu = ru.ru_utime + ru.ru_stime
                    res[c].append({"mbs": b / secs / 1e6, "cpu_gb": cpu / (b / 1e9), "rss": ru.ru_maxrss / 1024,
                                   "sender_cpu": float(s["cpu"]) / secs * 100, "bytes": b, "round": r})
                    log("full speed round %d %-12s %8.1f MB/s %6.3f CPU-s/GB %6.1f MB RSS (sender %3.0f %% CPU)%s"
                        % (r + 1, c, res[c][-1]["mbs"], res[c][-1]["cpu_gb"], res[c][-1]["rss"],
                           res[c][-1]["sender_cpu"], "" if status == 0 else " exit status %d" % status))
        finally:
            self.stop(sender)
        return res

    # ---- paced ---------------------------------------------------------------------

    @staticmethod
    def task_ns(pid):
        total = 0
        try:
            for t in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                        total += int(f.read().split()[0])
                except OSError:
                    pass
        except OSError:
            pass
        return total

    @staticmethod
    def rx_bytes(port):
        """Bytes the client's end of the connection to the sender has received (TCP info)."""
        out = subprocess.run(["ss", "-tniH", "dport = :%d" % port], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return sum(int(x) for x in re.findall(r"bytes_received:(\d+)", out))

    @staticmethod
    def tids(pid):
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]

    def alloc_mark(self, pid, path):
        """(allocations, clock reads) of the client so far, or None."""
        before = open(path).read().count("\n") if os.path.exists(path) else 0
        os.kill(pid, signal.SIGUSR2)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if os.path.exists(path):
                lines = open(path).read().splitlines()
                if len(lines) > before:
                    kv = dict(x.split("=") for x in lines[-1].split())
                    return int(kv["allocs"]), int(kv.get("clocks", "0"))
            time.sleep(0.01)
        return None

    def paced(self, rate):
        """Every client alone against a paced sender, in --paced-rounds
        rounds (the order rotated each round): a list of figures per client,
        one per round."""
        res = {c: [] for c in CLIENTS}
        for r in range(self.a.paced_rounds):
            order = CLIENTS[r % len(CLIENTS):] + CLIENTS[:r % len(CLIENTS)]
            for c in order:
                res[c].append(self.paced_one(rate, c))
        return res

    def paced_one(self, rate, c):
        warm, win = self.a.warm, self.a.window
        seconds = warm + 2 * win + 1.0
        sender, report, url = self.start_sender(rate, seconds)
        allocs_file = os.path.join(self.tmp, "allocs-%s-%s.txt" % (c, rate))
        env = dict(os.environ, LD_PRELOAD=self.shim, QMX_ALLOC_REPORT=allocs_file)
        p = subprocess.Popen(self.client_cmd(c, url), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env)
        try:
            time.sleep(warm)
            # Window 1: CPU time of all threads and allocations.
            a0 = self.alloc_mark(p.pid, allocs_file)
            ns0, t0, r0 = self.task_ns(p.pid), time.monotonic(), self.rx_bytes(self.port)
            time.sleep(win)
            ns1, t1, r1 = self.task_ns(p.pid), time.monotonic(), self.rx_bytes(self.port)
            a1 = self.alloc_mark(p.pid, allocs_file)
            mb = (r1 - r0) / 1e6
            cpu_pct = (ns1 - ns0) / 1e9 / (t1 - t0) * 100
            marks = a0 is not None and a1 is not None and mb > 0
            allocs = (a1[0] - a0[0]) / mb if marks else float("nan")
            clocks = (a1[1] - a0[1]) / mb if marks else float("nan")
            # Window 2: system calls, strace attached to every thread.
            st_out = os.path.join(self.tmp, "strace-%s-%s.txt" % (c, rate))
            cmd = ["strace", "-f", "-c", "-o", st_out]
            for t in self.tids(p.pid):
                cmd += ["-p", str(t)]
            st = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # attached
            q0 = self.rx_bytes(self.port)
            time.sleep(win)
            st.send_signal(signal.SIGINT)
            st.wait(10)
            q1 = self.rx_bytes(self.port)
            calls = self.strace_total(st_out)
            smb = (q1 - q0) / 1e6
            res = {"cpu_pct": cpu_pct, "mb": mb, "smb": smb, "allocs_mb": allocs, "clocks_mb": clocks,
                   "sys_mb": calls / smb if smb else float("nan"), "top": self.strace_top(st_out)}
            log("paced %3g Mbit/s %-12s %5.2f %% CPU %8.1f syscalls/MB %8.2f allocs/MB %8.1f clock reads/MB   top: %s"
                % (rate, c, cpu_pct, res["sys_mb"], allocs, clocks, res["top"]))
            try:
                p.wait(seconds + 10)
            except subprocess.TimeoutExpired:
                pass
        finally:
            self.stop(p)
            self.stop(sender)
        return res

    @staticmethod
    def strace_total(path):
        with open(path) as f:
            for line in f:
                if line.strip().endswith("total"):
                    return int(line.split()[3])
        return 0

    @staticmethod
    def strace_top(path, n=3):
        rows = []
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and re.match(r"^[0-9.]+$", parts[0]) and parts[-1] != "total":
                    rows.append((int(parts[3]), parts[-1]))
        rows.sort(reverse=True)
        return ", ".join("%s %d" % (name, k) for k, name in rows[:n])

    # ---- latencies -----------------------------------------------------------------

    def latencies(self):
        media_dir = os.path.dirname(os.path.abspath(self.a.media))
        vod = subprocess.Popen([os.path.join(self.a.build, "bin", "qmxvod"), "--dir", media_dir, "--port", "0",
                                "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            line = vod.stdout.readline()
            m = re.search(r"rtsp://([0-9.]+):(\d+)/", line)
            if not m:
                raise RuntimeError("qmxvod did not start: " + line)
            url = "rtsp://127.0.0.1:%s/%s" % (m.group(2), os.path.basename(self.a.media))
            out = subprocess.run([os.path.join(self.bin, "bench_client"), "latency", url, "--reps",
                                  str(self.a.reps)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 timeout=600)
            res = {}
            for l in out.stdout.splitlines():
                parts = l.split()
                if parts:
                    res[parts[0]] = [float(x) for x in parts[1:]]
            if out.returncode != 0:
                log("latency client failed (status %d)" % out.returncode)
            return res
        finally:
            self.stop(vod)

    # ---- profile -------------------------------------------------------------------

    def profile(self, rate=20):
        seconds = self.a.warm + self.a.window + 1
        sender, _, url = self.start_sender(rate, seconds)
        data = os.path.join(self.tmp, "perf.data")
        try:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-g", "-o", data, "--"]
                           + self.client_cmd("library", url), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=seconds + 60)
        finally:
            self.stop(sender)
        def view(sort, limit):
            out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                                  "-g", "none", "--percent-limit", "1"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout
            return [l for l in out.splitlines() if l.strip() and not l.startswith("#")][:limit]
        return view("pid", 6) + [""] + view("dso", 6) + [""] + view("sym", 25)

    # ---- report --------------------------------------------------------------------

    def emit(self, s=""):
        self.out.append(s)
        print(s, flush=True)


def med(v):
    return statistics.median(v) if v else float("nan")


def rng(v):
    return "%.3g-%.3g" % (min(v), max(v)) if v else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--media", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warm", type=float, default=2.0)
    ap.add_argument("--window", type=float, default=5.0)
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--rates", default="20,80")
    ap.add_argument("--paced-rounds", type=int, default=1)
    ap.add_argument("--clients", default="", help="comma-separated subset of the clients (library always runs)")
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--results", default="")
    a = ap.parse_args()
    if a.clients:
        keep = set(a.clients.split(",")) | {"library"}
        CLIENTS[:] = [c for c in CLIENTS + OPTIONAL_CLIENTS if c in keep]
    b = Bench(a)
    size = os.path.getsize(a.media)
    b.emit("# libqmxrtsp loopback benchmark")
    b.emit()
    b.emit("Programme %s: %.0f MB; %d full-speed rounds; paced windows %.0f s; %d latency repetitions; %s"
           % (os.path.basename(a.media), size / 1e6, a.rounds, a.window, a.reps, time.strftime("%Y-%m-%d %H:%M")))
    b.emit()

    fs = b.full_speed()
    b.emit("## Full speed (median, range over %d rounds)" % a.rounds)
    b.emit()
    b.emit("| client | MB/s | range | CPU-s/GB | range | peak RSS MB | sender CPU % |")
    b.emit("|---|---|---|---|---|---|---|")
    for c in CLIENTS:
        v = fs[c]
        b.emit("| %s | %.0f | %s | %.3f | %s | %.1f | %.0f |" % (
            c, med([x["mbs"] for x in v]), rng([x["mbs"] for x in v]), med([x["cpu_gb"] for x in v]),
            rng([x["cpu_gb"] for x in v]), med([x["rss"] for x in v]), med([x["sender_cpu"] for x in v])))
    b.emit()
    b.emit("Ratios of the library to each client in the same round (median, range):")
    b.emit()
    b.emit("| against | throughput x | CPU-s/GB x |")
    b.emit("|---|---|---|")
    for c in CLIENTS[1:]:
        tr = [l["mbs"] / o["mbs"] for l, o in zip(fs["library"], fs[c])]
        cr = [l["cpu_gb"] / o["cpu_gb"] for l, o in zip(fs["library"], fs[c])]
        b.emit("| %s | %.2f (%s) | %.2f (%s) |" % (c, med(tr), rng(tr), med(cr), rng(cr)))
    b.emit()

    for rate in [float(x) for x in a.rates.split(",") if x]:
        pr = b.paced(rate)
        b.emit("## Paced %g Mbit/s, one frame per write (steady-state windows of %.0f s, median over %d rounds)"
               % (rate, a.window, a.paced_rounds))
        b.emit()
        b.emit("| client | CPU % of one core | x library (in-round median, range) | syscalls/MB | clock reads/MB | "
               "allocations/MB | top system calls (last round) |")
        b.emit("|---|---|---|---|---|---|---|")
        for c in CLIENTS:
            v = pr[c]
            ratios = [l["cpu_pct"] / x["cpu_pct"] for l, x in zip(pr["library"], v) if x["cpu_pct"] > 0]
            b.emit("| %s | %.2f | %.2f (%s) | %.0f | %.1f | %.2f | %s |" % (
                c, med([x["cpu_pct"] for x in v]), med(ratios), rng(ratios), med([x["sys_mb"] for x in v]),
                med([x["clocks_mb"] for x in v]), med([x["allocs_mb"] for x in v]), v[-1]["top"]))
        b.emit()
        b.emit("(x library: the library's CPU divided by the client's, within each round.)")
        b.emit()

    if a.reps > 0:
        lat = b.latencies()
        b.emit("## Latencies against qmxvod (ms, median and range of %d)" % a.reps)
        b.emit()
        b.emit("| measure | median | range |")
        b.emit("|---|---|---|")
        for k in ["setup_ms", "seek_to_data_ms", "pause_to_event_ms", "teardown_ms"]:
            v = lat.get(k, [])
            b.emit("| %s | %.1f | %s |" % (k, med(v), rng(v)))
        b.emit()

    if a.profile:
        lines = b.profile()
        b.emit("## Profile of the library at 20 Mbit/s paced (perf record -e cpu-clock)")
        b.emit()
        b.emit("```")
        for l in lines:
            b.emit(l)
        b.emit("```")

    if a.results:
        with open(a.results, "w") as f:
            f.write("\n".join(b.out) + "\n")


if __name__ == "__main__":
    main()

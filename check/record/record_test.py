#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-only
"""kyra record in the guests, read back with h5py on the host.

    check/record/record_test.py [--seconds N] [--gate] [ARCH...]
                        (default: 60 s, i686 and x86_64 side by side)

Boots `vm/run ARCH record` (on the instruction clock, so that the
recording does not depend on the host's load; an idle guest's clock then
runs ahead of the host's, so the files are fetched at once and again
when a connection is reset) (check/suites/record/10-record.sh is the guest's
half): the board's ADC1 inputs on signal sources, a recording of 8 channels
at 1 kHz (--seconds, or RECORD_SECONDS in KYRA_ENV; default 60 s), one
killed with SIGKILL after 10 s, and a bare `kyra scan` at the same rate.
The guests have vm/run's two processors, which QEMU runs by turns on
its one thread (instruction counting needs it).  Before QEMU 8.1 and the
driver's reworked scan engine the i686 guest now and then served a tick
after its period had ended while the recorder flushed (6 recordings of
10 s and 2 bare kyra scans per boot: QEMU 7.2, 5 of 12 recordings and 2
of 4 scans missed ticks, up to 12 and 254; QEMU 10.0, 4 of 12, 2 or 3
ticks, always after the same flushes, with full preemption too; on one
processor none); with both, none in 12 recordings and 4 scans.  Nothing
was ever dropped (the driver's buffer holds 2 s).  The guest
serves the files through QEMU's port forwarding from the host's 127.0.0.1;
here they are read with h5py and checked:
  - the complete run: every scan there (seq 0..N-1, no gap), each sample
    the source's value at its tick's period end within one ADC step, the
    metadata complete, 0 dropped and 0 missed;
  - the killed run: opens (swmr=True) and reads back to its last flush,
    every sample right, at least 8 s of it;
  - kyra record dropped no more than the bare kyra scan.
A record flagged late (the scan ran past its period) may hold samples of
its tick or of a later one up to the next record's; an unflagged one only
of its own.  With --gate (make check's short run) whether the guest keeps
up is not judged, as in the scan suite: a missed tick must be counted and
show as a gap in the file, nothing may be dropped, and every sample
delivered must be right; 0 missed and "no more than kyra scan" are
record-check's.
FIGURES lines give the processor time of each.  The files stay in
build/vm/logs/record/.  Exit status 0 when all passed.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import h5py
import numpy as np

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOGS = os.path.join(TOP, "build", "vm", "logs")
# A record's flag: the scan ran past its period (KYRA_SCAN_REC_LATE).
FLAG_LATE = 0x00080000

# ---- the board's signal sources (board/README.md, "The functions") -------

MASK32, MASK64 = (1 << 32) - 1, (1 << 64) - 1
QUARTER = [round((1 << 30) * np.sin(np.pi * i / 512)) for i in range(257)]


def parse_signal(text):
    """'sine:freq=50,amp=2.5,offset=0,phase=0' -> kind, integer fields (uV, mHz, mdeg)."""
    kind, _, rest = text.partition(":")
    keys = dict(kv.split("=") for kv in rest.split(",") if kv)
    uv = lambda k: round(float(keys.get(k, "0")) * 1e6)  # noqa: E731
    milli = lambda k: round(float(keys.get(k, "0")) * 1e3)  # noqa: E731
    seed = int(keys.get("seed", "0"), 0)
    return dict(kind=kind, level=uv("level"), offset=uv("offset"), amp=uv("amp"), freq=milli("freq"),
                phase=milli("phase"), seed=seed)


def phase(s, t):
    """The phase at board time t (ns) in 2^-32 cycle, as kyra_model.c
    computes it: a step of f 2^96 / 10^12 in 2^-96 cycle per ns, kept as
    64 bits and 32 below them."""
    d = 5**12
    n = s["freq"] << 20
    q1 = n // d
    n = (n - q1 * d) << 32
    q2 = n // d
    n = (n - q2 * d) << 32
    step, step_lo = (q1 << 32 | q2) & MASK64, (n + d // 2) // d & MASK32
    p = (t * step + (t >> 32) * step_lo + (((t & MASK32) * step_lo) >> 32)) & MASK64
    return ((p >> 32) + (s["phase"] << 32) // 360000) & MASK32


def mix(z):
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9 & MASK64
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB & MASK64
    return z ^ (z >> 31)


def signal_uv(s, t):
    k, o, a = s["kind"], s["offset"], s["amp"]
    if k == "dc":
        return s["level"]
    if k == "noise":
        h = mix((s["seed"] + t * 0x9E3779B97F4A7C15) & MASK64) >> 32
        return o - a + (h * (2 * a + 1) >> 32)
    p = phase(s, t)
    if k == "saw":
        return o - a + (2 * a * p >> 32)
    if k == "square":
        return o + a if p < (1 << 31) else o - a
    x = p & ((1 << 30) - 1)
    if p >> 30 & 1:
        x = (1 << 30) - x
    i, r = x >> 22, x & ((1 << 22) - 1)
    mag = QUARTER[256] if i == 256 else QUARTER[i] + ((QUARTER[i + 1] - QUARTER[i]) * r >> 22)
    prod = a * mag
    v = (abs(prod) + (1 << 29)) >> 30
    v = v if prod >= 0 else -v
    return o - v if p >= (1 << 31) else o + v


def sources(text):
    """The debugfs 'signals' file: 'adc1.0=sine:...' per line."""
    out = {}
    for line in text.split():
        name, _, sig = line.partition("=")
        out[name] = parse_signal(sig)
    return out


# ---- one guest -------------------------------------------------------------

def free_port_pair():
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket() as s2:
                s2.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two consecutive free ports")


class Guest:
    def __init__(self, arch, seconds, gate=False):
        self.arch, self.seconds, self.gate = arch, seconds, gate
        self.log = os.path.join(LOGS, f"{arch}-record.log")
        self.lines = []
        self.failures = []

    def say(self, text):
        self.lines.append(text)

    def check(self, what, ok, detail=""):
        self.say(f"{'ok  ' if ok else 'FAIL'} {self.arch}: {what}{': ' + detail if detail else ''}")
        if not ok:
            self.failures.append(what)

    def console(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run(self, workdir):
        port = free_port_pair()
        env = dict(os.environ, KYRA_VM_HOSTFWD=f"{port} {port + 1}", KYRA_VM_NOBUILD="1",
                   KYRA_ENV=(os.environ.get("KYRA_ENV", "") + f" RECORD_PORT={port} RECORD_SECONDS={self.seconds} "
                             "KYRA_SUITE_TIMEOUT=7200").strip(),
                   KYRA_VM_TIMEOUT=str(max(420, 4 * self.seconds + 300)))
        if os.path.exists(self.log):
            os.remove(self.log)
        vm = subprocess.Popen([os.path.join(TOP, "vm", "run"), self.arch, "record"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            end = time.monotonic() + 4 * self.seconds + 200
            m = None
            while time.monotonic() < end and vm.poll() is None:
                m = re.search(r"^RECORD-READY (.*)$", self.console(), re.M)
                if m:
                    break
                time.sleep(0.2)
            if not m:
                self.check("the guest's files ready", False, f"log {self.log}")
                return
            files = {}
            for name in m.group(1).split():
                for attempt in range(5):  # busybox httpd may close a connection early
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/{name}", timeout=60) as r:
                            data = r.read()
                        break
                    except OSError:
                        if attempt == 4:
                            raise
                        time.sleep(1)
                path = os.path.join(workdir, f"{self.arch}-{name}")
                with open(path, "wb") as f:
                    f.write(data)
                files[name] = path
            self.tell_done(port, vm)
            self.verify(files)
        except Exception as e:  # a guest or network error ends this guest's checks
            self.check(f"the checks stopped: {type(e).__name__}: {e}", False)
        finally:
            try:
                out, _ = vm.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                vm.kill()
                out, _ = vm.communicate()
            self.check("the guest's suite passed", vm.returncode == 0, f"vm/run status {vm.returncode}")
            if vm.returncode:
                self.say(out)

    def tell_done(self, port, vm):
        end = time.monotonic() + 60
        while time.monotonic() < end and vm.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port + 1), timeout=5) as s:
                    s.sendall(b"done\n")
            except OSError:
                pass
            for _ in range(6):
                if "RECORD-ACK done" in self.console():
                    return
                time.sleep(0.5)

    def text(self, files, name):
        with open(files[name]) as f:
            return f.read().strip()

    def check_samples(self, what, f, src, timer_start):
        s = f["samples"]
        n = min(s.shape[0], f["seq"].shape[0])
        samples, seq = s[:n], f["seq"][:n]
        late = (f["flags"][:n] & FLAG_LATE) != 0
        period = int(f.attrs["period_ns"])
        names = [str(c) for c in s.attrs["channels"]]
        step = np.asarray(s.attrs["volts_per_step"])
        low = np.asarray(s.attrs["range_low_v"])
        bad = 0
        first_bad = ""
        for c, name in enumerate(names):
            sig = src[name.lower()]
            codes = np.round((samples[:, c] - low[c]) / step[c]).astype(np.int64)
            for i in range(n):
                # Its own tick's value; a late record's may be a later tick's.
                last = int(seq[i + 1]) - 1 if late[i] and i + 1 < n else int(seq[i]) + late[i]
                wants = [min(8191, max(0, round((signal_uv(sig, timer_start + (k + 1) * period) / 1e6 - low[c]) /
                                                 step[c]))) for k in range(int(seq[i]), last + 1)]
                want = wants[0]
                if all(abs(int(codes[i]) - w) > 1 for w in wants):
                    bad += 1
                    if not first_bad:
                        first_bad = f"{name} scan {i}: code {codes[i]}, source {want}"
        self.check(f"{what}: every sample its source's value within one step ({n} scans x {len(names)})",
                   bad == 0, first_bad and f"{bad} wrong, first {first_bad}")
        gaps = f["gaps"][:]
        if len(gaps):
            self.say(f"     {what}: gaps (index, first seq missing, lost): {gaps.tolist()[:10]}"
                     f"; {int(late.sum())} late")
        return n, seq

    def check_gaps(self, what, f, n, seq):
        """Every jump of the sequence numbers is in the gaps dataset, no other."""
        jumps = [[i + 1, int(seq[i]) + 1, int(seq[i + 1] - seq[i]) - 1]
                 for i in np.nonzero(np.diff(seq.astype(np.int64)) != 1)[0]]
        if n and seq[0] != 0:
            jumps.insert(0, [0, 0, int(seq[0])])
        gaps = [g for g in f["gaps"][:].tolist() if g[0] < n]
        return jumps == gaps, jumps, gaps

    def verify(self, files):
        src = sources(self.text(files, "signals.txt"))
        # The complete run.
        # Status 3 says a scan was lost, with the counts on standard error.
        status, err = self.text(files, "run.status"), self.text(files, "run.err")
        ok = status == "0" or (self.gate and status == "3" and " 0 scans dropped, " in err)
        self.check("kyra record's status", ok, status + " " + err)
        with h5py.File(files["run.h5"], "r") as f:
            n, seq = self.check_samples(f"{self.seconds} s run", f, src, int(self.text(files, "run.timer_start")))
            want = int(round(self.seconds * 1000))
            a = f.attrs
            if self.gate:
                same, jumps, gaps = self.check_gaps("run", f, n, seq)
                self.check("every tick a scan or a counted miss, each miss a gap in the file",
                           n + int(a["missed"]) == want and int(seq[-1]) < want and same,
                           f"{n} scans, {a['missed']} missed, jumps {jumps[:5]}, gaps {gaps[:5]}")
            else:
                self.check("every scan there, no gap", n == want and (seq == np.arange(n)).all(), f"{n} scans")
            keys = ["board_serial", "board_id_word", "driver_version", "package_version", "rate_asked_hz",
                    "rate_set_hz", "start_realtime_ns", "start_monotonic_ns", "dropped", "missed", "lost",
                    "scans", "complete", "end_state"]
            self.check("metadata complete", all(k in a for k in keys) and
                       all(k in f["samples"].attrs for k in ("channels", "range", "coding", "volts_per_step")),
                       str([k for k in keys if k not in a]))
            self.check("driver version known", a["driver_version"] != "unknown", str(a["driver_version"]))
            if self.gate:
                self.check("0 dropped, every tick missed counted", a["dropped"] == 0 and a["lost"] == a["missed"],
                           f"dropped {a['dropped']} missed {a['missed']} lost {a['lost']}")
            else:
                self.check("0 dropped, 0 missed", (a["dropped"], a["missed"], a["lost"]) == (0, 0, 0),
                           f"dropped {a['dropped']} missed {a['missed']} lost {a['lost']}")
            self.check("complete, done", a["complete"] == 1 and a["end_state"] == b"done", str(a["end_state"]))
            t = f["time_ns"][:]
            self.check("times increasing", bool((np.diff(t) > 0).all()))
        # The killed one.
        with h5py.File(files["killed.h5"], "r", swmr=True) as f:
            n, seq = self.check_samples("killed run", f, src, int(self.text(files, "killed.timer_start")))
            # Loss there is not judged (the complete run's is), but it must be
            # where the file says: the gaps dataset names every jump.
            same, jumps, gaps = self.check_gaps("killed run", f, n, seq)
            self.check("killed after 10 s: reads back to its last flush (at least 8 s), its gaps in gaps",
                       n >= 8000 and bool((np.diff(seq.astype(np.int64)) > 0).all()) and
                       same and f.attrs["complete"] == 0 and f.attrs["scans"] <= n,
                       f"{n} scans, last flush said {f.attrs['scans']}, gaps {gaps[:5]}")
        # kyra record against a bare kyra scan.
        scan_status = self.text(files, "scan.status")
        scan_err = self.text(files, "scan.err")
        m = re.search(r"(\d+) scans dropped, (\d+) ticks missed", scan_err)
        scan_dropped = int(m.group(1)) + int(m.group(2)) if m else 0
        with h5py.File(files["run.h5"], "r") as f:
            rec_dropped = int(f.attrs["dropped"]) + int(f.attrs["missed"])
        if self.gate:
            self.say(f"     record lost {rec_dropped}, scan {scan_dropped} (dropped and missed; judged by record-check)")
        else:
            self.check("kyra record lost no more than kyra scan (dropped and missed)", rec_dropped <= scan_dropped,
                       f"record {rec_dropped}, scan {scan_dropped} (status {scan_status})")
        for name in ("run", "scan"):
            e, u, s = self.text(files, f"{name}.time").split()[-3:]
            self.say(f"FIGURES record {self.arch} {'kyra record' if name == 'run' else 'kyra scan'} "
                     f"8 ch 1 kHz {self.seconds} s: elapsed {e} s, user {u} s, system {s} s, "
                     f"cpu {100 * (float(u) + float(s)) / float(e):.1f} %")


def main():
    args = sys.argv[1:]
    gate = "--gate" in args
    args = [a for a in args if a != "--gate"]
    m = re.search(r"RECORD_SECONDS=(\d+)", os.environ.get("KYRA_ENV", ""))
    seconds = int(m.group(1)) if m else 60
    if args[:1] == ["--seconds"] and len(args) > 1 and args[1].isdigit() and int(args[1]) >= 10:
        seconds = int(args[1])
        args = args[2:]
    elif args[:1] == ["--seconds"] or any(a.startswith("-") for a in args):
        print("usage: check/record/record_test.py [--seconds N (10 or more)] [--gate] [ARCH...]", file=sys.stderr)
        return 2
    arches = args or ["i686", "x86_64"]
    for arch in arches:
        b = subprocess.run(["make", "-s", "--no-print-directory", "-C", os.path.join(TOP, "vm"), f"ARCH={arch}",
                            f"JOBS={os.environ.get('JOBS', '4')}", "all"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if b.returncode:
            print(b.stdout, file=sys.stderr)
            print(f"record_test: the {arch} guest's build failed", file=sys.stderr)
            return 1
    guests = [Guest(a, seconds, gate) for a in arches]
    # The files stay beside the guests' logs.
    work = os.path.join(LOGS, "record")
    os.makedirs(work, exist_ok=True)
    threads = [threading.Thread(target=g.run, args=(work,)) for g in guests]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    for g in guests:
        for line in g.lines:
            print(line)
        failed += len(g.failures)
    print(f"record_test: {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

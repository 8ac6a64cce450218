#!/usr/bin/python3
"""Media-path benchmark: N channels SPEAK at once through the test host.

For each channel count, every channel speaks one utterance of --seconds
seconds (8000 Hz LPCM, the synthesis stub's never-zero pattern) from the
synthesis stub, which waits a fixed 20 ms before the first audio and then
sends 3200-byte frames as fast as it can. In the same run the bare WebSocket++
client bench/synth/bare_client.cpp (no plug-in; two threads per connection as
the plug-in's transport) makes the same connect -> START -> first audio
against the same stub, each connection started at the offset at which its
channel's SPEAK reached the plug-in, so that the plug-in's own share can be
told apart. With --reference N (default 1000) a reference row follows: the
host with N idle channels while the bare client synthesises N utterances
(the same load, no plug-in in the media path).

Figures, per channel count:
  bare       the bare client's connect -> first binary frame (median, p99)
  plug-in    the plug-in's SPEAK received -> first audio pullable: the log's
             "=> SYNTH_SPEAK" line against the debug line "FIRST AUDIO
             PULLABLE" of the same channel (microsecond time stamps)
  overhead   plug-in less bare (median less median, p99 less p99)
  read_frame the host's --measure figures for the media thread's frame reads,
             also their maximum while other channels were being torn down
             (a tenth of the channels is destroyed mid-speech, from 50 up)
  late       ticks that started more than 1 ms late (worst lateness)
  underrun   frames with a zero byte between a channel's first audio and its
             last frame, counted in the WAV the host wrote (the pattern has
             no zero byte, so every zero is padding). The plug-in queues its
             audio itself, not in the server's media buffer, so the
             stand-in's own underrun count does not see it; the WAV does.
  wav check  channels whose WAV is not the stub's pattern with silence
             between whole samples: a byte lost, repeated or out of order, a
             sample split by padding, or (for a channel that completed) audio
             missing at the end. Should be 0.
  cpu, rss, threads
             the host process's CPU seconds from the first SPEAK to the last
             SPEAK-COMPLETE, its peak resident memory and peak thread count
             less their values with the channels open and idle, per channel

Usage: bench/synth/run.py [--channels 1,50,200,1000] [--seconds 5]
                          [--build build] [--perf N [--perf-sched]]
                          [--reference 1000] [--late-detail] [--phases]
                          [--keep-log DIR]
--late-detail lists every late tick's time and lateness.
--phases adds a table that splits both times (median, p99 of each phase):
the bare client's connect (to the open handler) and START -> first audio;
the plug-in's SPEAK received -> connect started ("=>PLUGIN Enter [create]":
request handling, the synthesis thread's start, the text, the adjustment
script), the connect itself (up to "=>PLUGIN Leave [create]": the transport
with its io_service, the service's address and token, TCP and the WebSocket
handshake), connected -> "Send cmd START" (the START command's settings) and
START -> "FIRST AUDIO PULLABLE".
--keep-log DIR copies each run's host log there as host-N.log.
--perf N records the host of the N-channel run (not its reference row) with
perf (call graphs) into BUILD/bench-synth-perf-N/perf.data, from the moment
its channels are open: the threads it has then (the media thread, the engine
task), not the synthesis and network threads started later; with
--perf-sched, their task switches and wake-ups with DWARF stacks. That run's host
tree (the host and plug-in binaries, its log) stays there, so that
`perf script -i BUILD/bench-synth-perf-N/perf.data` can name their frames;
each --perf run replaces it.
Run from anywhere. The host and the plug-in must be built first (cmake
--build BUILD -j4); run.py itself builds only the bare client.
"""

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATE = 8000
FRAME = 160
DELAY_MS = 20
CHUNK = 3200


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Stub:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "testhost/stubs", script),
                                      "--watch-stdin", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=10) as r:
            return r.read().decode()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_command(n):
    return json.dumps({"command": "START", "config": {"voice": "bench"}, "text": "utterance %d" % n})


def bare_client(args, url, n, offsets):
    """Connect -> START -> first binary frame for n connections, each started
    at its offset (ms) from the common start, by the WebSocket++ client in
    bare_client.cpp (two threads per connection, as the plug-in's transport).
    Returns the times (ms), the wall-clock span (start, end) of the run and
    the times (ms) to the open handler."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write("".join("%.3f\n" % o for o in offsets))
        f.flush()
        t0 = time.time()
        out = subprocess.run([args.bare, url, str(n), f.name], stdout=subprocess.PIPE, text=True,
                             timeout=args.seconds * 4 + 120)
        t1 = time.time()
    rows = [l.split() for l in out.stdout.splitlines()
            if not l.startswith("wall") and not l.endswith("fail")]
    times = [float(r[1]) for r in rows]
    if out.returncode != 0 or len(times) != n:
        raise RuntimeError("bare client: %d of %d connections ended with audio" % (len(times), n))
    return times, (t0, t1), [float(r[2]) for r in rows]


def proc_sample(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / tick
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return cpu, rss, threads


# The session's connect, by its address: "=>PLUGIN Enter [create] [0x...]".
ENGINE_LINE = re.compile(r"=>PLUGIN (Enter|Leave) \[create\] \[(0x[0-9a-f]+)\]")
# SPEAK received -> session created -> connected -> START sent -> first audio.
PHASES = ("to connect", "connect", "to START", "START to audio")
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d):(\d{6}) ")


def stamp_s(line):
    m = STAMP.match(line)
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1e6


_PATTERN = {}


def synth_pattern(args):
    """The stub's audio for --seconds: byte i is 1 + i % 251 (never zero)."""
    nbytes = int(args.seconds * RATE * 2)
    if nbytes not in _PATTERN:
        _PATTERN[nbytes] = bytes(1 + i % 251 for i in range(nbytes))
    return _PATTERN[nbytes]


ZERO_RUN = re.compile(rb"\x00+")


def wav_intact(data, pattern, complete):
    """True when data is pattern (all of it when complete, else a prefix)
    with silence inserted only as whole 16-bit samples: no byte lost,
    repeated or reordered, no sample split by padding."""
    audio = data.replace(b"\x00", b"")
    if complete and audio != pattern:
        return False
    if not complete and audio != pattern[:len(audio)]:
        return False
    last = len(data.rstrip(b"\x00"))
    for m in ZERO_RUN.finditer(data, 0, last):
        if m.start() % 2 or (m.end() - m.start()) % 2:
            return False
    return True


def plugin_run(args, n, iam, synth, reference=None):
    """One run of the host with n channels. With reference (a list of start
    offsets), the channels stay idle while the bare client makes n
    syntheses at those offsets: the same load without the plug-in in the
    media path."""
    profiled = args.perf == n and reference is None
    if profiled:
        # Kept: perf script needs the binaries at the paths it recorded.
        tree = os.path.join(os.path.abspath(args.build), "bench-synth-perf-%d" % n)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
    else:
        tree = tempfile.mkdtemp(prefix="nemra-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        for d in ("bin", "conf", "plugin", "wav"):
            os.makedirs(os.path.join(tree, d))
        shutil.copy(os.path.join(args.build, "testhost/nemra_host"), os.path.join(tree, "bin/benchhost"))
        shutil.copy(os.path.join(args.build, "src/libnemrasynth.so"), os.path.join(tree, "plugin/"))
        with open(os.path.join(tree, "conf/benchhost.toml"), "w") as f:
            f.write('[server]\nmode = "standalone"\n[standalone]\n'
                    'iam_addr = "http://127.0.0.1:%d/v3/auth/tokens"\n'
                    'user_name = "u"\nuser_password = "p"\nuser_domain_name = "d"\n'
                    'scope_project_name = "s"\ntoken_expire = 3600\n'
                    'quon_addr = "ws://127.0.0.1:%d/v10/tts/synth/bench/stream"\n'
                    '[tts.params]\nadjust_script = "conf/adjust.lua"\n'
                    "default = '{\"voice\":\"bench\"}'\n" % (iam.port, synth.port))
        with open(os.path.join(tree, "conf/adjust.lua"), "w") as f:
            f.write('function get_property() return "bench" end\n'
                    'function get_codepage() return "utf-8" end\n')
        log = os.path.join(tree, "host.log")
        cmd = [os.path.join(tree, "bin/benchhost"), "--plugin", "../plugin/libnemrasynth.so",
               "--scenario", "-", "--measure", "--log", log, "--log-level", "7",
               "--wav-dir", os.path.join(tree, "wav")]
        perf = None
        host = subprocess.Popen(cmd, cwd=os.path.join(tree, "bin"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, bufsize=1)
        lines = []
        cond = threading.Condition()

        def reader():
            for text in host.stdout:
                try:
                    line = json.loads(text)
                except ValueError:
                    continue
                with cond:
                    lines.append(line)
                    cond.notify_all()
            with cond:
                lines.append({"kind": "eof"})
                cond.notify_all()

        threading.Thread(target=reader, daemon=True).start()

        def wait_for(pred, count, timeout):
            end = time.monotonic() + timeout
            with cond:
                while sum(1 for l in lines if pred(l)) < count:
                    if any(l["kind"] == "eof" for l in lines):
                        raise RuntimeError("the host ended")
                    left = end - time.monotonic()
                    if left <= 0:
                        raise RuntimeError("time-out waiting for the host")
                    cond.wait(min(left, 0.5))

        def send(step):
            host.stdin.write(json.dumps(step) + "\n")
            host.stdin.flush()

        for i in range(n):
            send({"op": "open", "channel": "c%d" % i, "session": "s%d" % i, "wait": False})
        wait_for(lambda l: l["kind"] == "channel-open", n, 120)
        while int(iam.get("/control/count")) == 0:
            time.sleep(0.05)
        time.sleep(0.5)
        if profiled:
            # Attached once the channels are open: perf follows the threads
            # that the process has when it attaches (the media thread among
            # them), not those started later. --perf-sched: where they leave
            # the CPU and whom they wake, with full stacks.
            events = (["-e", "sched:sched_switch", "-e", "sched:sched_waking",
                       "--call-graph", "dwarf,8192"] if args.perf_sched else ["-g", "-F", "499"])
            perf = subprocess.Popen(["perf", "record", *events, "-p", str(host.pid), "-o",
                                     os.path.join(tree, "perf.data")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)  # perf is recording
        base = proc_sample(host.pid)
        peak_rss, peak_threads = base[1], base[2]
        if reference is not None:
            _, window, _ = bare_client(args, "ws://127.0.0.1:%d/v10/tts/synth/bench/stream" % synth.port,
                                    n, reference)
            send({"op": "unload"})
            host.stdin.close()
            host.wait(120)
            measure = next(l for l in lines if l["kind"] == "measure")
            return {"measure": measure, "window": window}
        body = "utterance"
        t_first_speak = time.time()
        for i in range(n):
            send({"op": "request", "channel": "c%d" % i, "method": "SPEAK", "id": 1,
                  "headers": [["Content-Type", "text/plain"]], "body": body})
        destroyed = []
        t_speak = time.monotonic()
        done_pred = lambda l: l["kind"] == "event" and l.get("method") == "SPEAK-COMPLETE"
        teardown_at = t_speak + args.seconds / 2.0
        deadline = t_speak + args.seconds * 4 + 60
        while True:
            _, rss, threads = proc_sample(host.pid)
            peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
            with cond:
                done = sum(1 for l in lines if done_pred(l))
            if done + len(destroyed) >= n and (n < 50 or destroyed):
                break
            if n >= 50 and not destroyed and time.monotonic() >= teardown_at:
                destroyed = ["c%d" % i for i in range(n - n // 10, n)]
                for c in destroyed:
                    send({"op": "destroy", "channel": c})
            if time.monotonic() > deadline:
                raise RuntimeError("not every SPEAK completed: %d of %d" % (done, n - len(destroyed)))
            time.sleep(0.1)
        end = proc_sample(host.pid)
        t_last_complete = time.time()
        causes = [l["completion_cause"] for l in lines if done_pred(l)]
        send({"op": "unload"})
        host.stdin.close()
        host.wait(120)
        if perf:
            perf.send_signal(2)
            perf.wait(60)
        measure = next(l for l in lines if l["kind"] == "measure")
        ids = {l["id"]: l["channel"] for l in lines if l["kind"] == "channel-create"}

        if args.keep_log:
            shutil.copy(log, os.path.join(args.keep_log, "host-%d.log" % n))
        # SPEAK received -> first audio pullable, from the log; and its
        # phases, by the session's address in the lines of the same channel.
        speak_at, first_at = {}, {}
        engine_of, create_in, create_out, start_at = {}, {}, {}, {}
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = ENGINE_LINE.search(line)
                if m:
                    kind, e = m.group(1), m.group(2)
                    if kind == "Enter":
                        create_in.setdefault(e, stamp_s(line))
                    else:
                        create_out.setdefault(e, stamp_s(line))
                    continue
                if "=> Send cmd START" in line:
                    m = re.search(r"<([^>]+)> \[(0x[0-9a-f]+)\]", line)
                    if m and m.group(1) in ids:
                        engine_of.setdefault(ids[m.group(1)], m.group(2))
                        start_at.setdefault(ids[m.group(1)], stamp_s(line))
                    continue
                if "=> SYNTH_SPEAK,<" in line:
                    m = re.search(r"=> SYNTH_SPEAK,<s(\d+)>", line)
                    if m:
                        speak_at["c" + m.group(1)] = stamp_s(line)
                elif "=> FIRST AUDIO PULLABLE" in line:
                    m = re.search(r"<([^>]+)> \[0x[0-9a-f]+\] => FIRST AUDIO", line)
                    if m and m.group(1) in ids:
                        first_at.setdefault(ids[m.group(1)], stamp_s(line))
        plugin = [(first_at[c] - speak_at[c]) * 1000.0 for c in first_at if c in speak_at]
        phases = {name: [] for name in PHASES}
        for c, e in engine_of.items():
            if not all(c in d for d in (speak_at, first_at)) or e not in create_in or e not in create_out:
                continue
            stamps = (speak_at[c], create_in[e], create_out[e], start_at[c], first_at[c])
            for name, a, b in zip(PHASES, stamps, stamps[1:]):
                phases[name].append((b - a) * 1000.0)

        # Underruns and the audio itself, from the WAV files.
        under = 0
        bad = []
        cut = set(destroyed)
        for i in range(n):
            c = "c%d" % i
            with open(os.path.join(tree, "wav", c + ".wav"), "rb") as f:
                data = f.read()[44:]
            if not wav_intact(data, synth_pattern(args), c not in cut):
                bad.append(c)
            frames = [data[k:k + FRAME] for k in range(0, len(data), FRAME)]
            first = next((k for k, fr in enumerate(frames) if any(fr)), None)
            if first is None:
                continue
            # The last frame holds the end marker's padding (or was cut by a destroy).
            under += sum(1 for fr in frames[first:-1] if 0 in fr)
        t0 = min(speak_at.values())
        offsets = [(speak_at["c%d" % i] - t0) * 1000.0 for i in range(n)]
        return {
            "plugin": plugin, "phases": phases, "offsets": offsets, "window": (t_first_speak, t_last_complete), "measure": measure, "under": under, "bad": bad, "causes": causes,
            "cpu": (end[0] - base[0]) / n, "rss": (peak_rss - base[1]) / n,
            "threads": (peak_threads - base[2]) / n, "destroyed": len(destroyed),
        }
    finally:
        if profiled:
            shutil.rmtree(os.path.join(tree, "wav"), ignore_errors=True)
            print("# perf data: %s (binaries kept beside it)" % os.path.join(tree, "perf.data"),
                  file=sys.stderr)
        else:
            shutil.rmtree(tree, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--channels", default="1,50,200,1000")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--perf", type=int, default=0)
    parser.add_argument("--reference", default="1000")
    parser.add_argument("--late-detail", action="store_true")
    parser.add_argument("--perf-sched", action="store_true")
    parser.add_argument("--keep-log", default="")
    parser.add_argument("--phases", action="store_true")
    args = parser.parse_args()
    refs = {int(x) for x in args.reference.split(",") if x}
    args.bare = os.path.join(args.build, "bench/nemra_bench_bare")
    subprocess.run(["cmake", "--build", args.build, "--target", "nemra_bench_bare"], check=True,
                   stdout=subprocess.DEVNULL)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the host inherits it

    nbytes = int(args.seconds * RATE * 2)
    iam = Stub("identity_stub.py")
    synth = Stub("synth_stub.py")
    synth.get("/control/mode?set=ok&bytes=%d&delay=%d&chunks=%d" % (nbytes, DELAY_MS, CHUNK))
    url = "ws://127.0.0.1:%d/v10/tts/synth/bench/stream" % synth.port
    rows = []
    try:
        bare_client(args, url, 1, [0.0])  # warm-up
        for n in [int(x) for x in args.channels.split(",")]:
            r = plugin_run(args, n, iam, synth)
            # The bare client replays the spread of the SPEAKs' arrival.
            bare, _, r["bare_open"] = bare_client(args, url, n, r["offsets"])
            rows.append((n, bare, r))
            print("# %d channels done: causes %s" % (n, sorted(set(r["causes"]))), file=sys.stderr)
            if n in refs:
                ref = plugin_run(args, n, iam, synth, reference=r["offsets"])
                rows.append((n, None, ref))
                print("# %d channels reference done" % n, file=sys.stderr)
    finally:
        iam.stop()
        synth.stop()

    def late_in(r):
        t0, t1 = r["window"]
        late = [ms for at, ms in r["measure"]["ticks"]["late_at"] if t0 <= at <= t1]
        return len(late), max(late, default=0.0)

    print("| channels | bare connect→first audio ms (med / p99) | plug-in SPEAK→first audio pullable ms (med / p99) "
          "| overhead ms (med / p99) | read_frame µs (med / p99 / max / max in teardown) "
          "| late ticks while speaking (worst ms) / whole run "
          "| underrun frames (WAV) | WAV check: channels bad | CPU s per channel | RSS KiB per channel "
          "| threads per channel |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n, bare, r in rows:
        m = r["measure"]
        rf, tk = m["read_frame"], m["ticks"]
        late, worst = late_in(r)
        if bare is None:
            print("| %d reference: channels idle, bare client synthesising | – | – | – "
                  "| %.2f / %.2f / %.1f / – | %d (%.1f) / %d | – | – | – | – | – |" % (
                      n, rf["median_us"], rf["p99_us"], rf["max_us"], late, worst, tk["late"]))
            continue
        pl = r["plugin"]
        teardown = "%.1f" % rf["max_during_teardown_us"] if r["destroyed"] else "–"
        print("| %d | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f / %.1f / %s | %d (%.1f) / %d "
              "| %d | %d | %.4f | %.0f | %.2f |" % (
                  n, statistics.median(bare), pct(bare, 99), statistics.median(pl), pct(pl, 99),
                  statistics.median(pl) - statistics.median(bare), pct(pl, 99) - pct(bare, 99),
                  rf["median_us"], rf["p99_us"], rf["max_us"], teardown, late, worst, tk["late"],
                  r["under"], len(r["bad"]), r["cpu"], r["rss"], r["threads"]))
        if r["bad"]:
            print("# %d channels: WAV not the stub's audio: %s" % (n, " ".join(r["bad"][:20])),
                  file=sys.stderr)
    if args.phases:
        print()
        print("| channels | ms | bare connect | bare START→first audio | plug-in SPEAK→connect start "
              "| plug-in connect | plug-in connected→START sent | plug-in START→first audio pullable |")
        print("|---|---|---|---|---|---|---|---|")
        for n, bare, r in rows:
            if bare is None:
                continue
            bare_start = [b - o for b, o in zip(bare, r["bare_open"])]
            for name, fn in (("median", statistics.median), ("p99", lambda v: pct(v, 99))):
                print("| %d | %s | %.2f | %.2f | %s |" % (
                    n, name, fn(r["bare_open"]), fn(bare_start),
                    " | ".join("%.2f" % fn(r["phases"][p]) for p in PHASES)))
    if args.late_detail:
        for n, bare, r in rows:
            t0 = r["window"][0]
            print("# %d%s late ticks (s from the window's start, ms late): %s" % (
                n, " reference" if bare is None else "",
                " ".join("%.2f:%.1f" % (at - t0, ms) for at, ms in r["measure"]["ticks"]["late_at"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())

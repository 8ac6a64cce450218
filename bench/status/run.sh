#!/usr/bin/env bash
# Load check of the status service beside live calls. The test host loads the
# plug-in with --measure and the status service started (status-start);
# CHANNELS channels each speak one SPEAK whose audio (from the synthesis stub,
# the token from the identity stub) lasts DURATION + 2 seconds. While they
# play, runs with the flood hammer "/v10/status" with wrk (CONNECTIONS
# connections, WRK_THREADS threads, DURATION seconds); runs without it sleep
# as long. A control run ("other") floods the status service of a second host
# process instead: the same load on the machine, outside the speaking host.
# Each round runs without, with and other; RUNS rounds. Prints one row per run:
# the flood's requests per second and errors (socket errors and non-2xx
# replies), the SPEAKs completed with cause 0, the host process's CPU time
# (user + system, up to its teardown), and the host's media-thread figures for
# the whole run (the most channels open at once, read_frame median,
# p99 and max, ticks, late ticks; see the README's test host section on
# --measure) and the underrun frames, counted in the WAV files the host
# writes (frames with a zero byte between a channel's first audio and its
# last frame: the stub's pattern has no zero byte). The stand-in's own
# underrun count does not see the plug-in's audio, which the session queues
# itself.
#
# Usage: bench/status/run.sh [build-dir]   (default: build-bench, RelWithDebInfo)
# Environment: CHANNELS (200), DURATION (10), CONNECTIONS (16), WRK_THREADS
# (2), RUNS (3), FLOODS (the kinds of run in each round: "no yes other"),
# LOG_LEVEL of the host (6: INFO). wrk connects from one address, which the
# service lets hold 32 connections at most: CONNECTIONS above 32 only adds
# connections that are closed at accept.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-$root/build-bench}
channels=${CHANNELS:-200}
duration=${DURATION:-10}
connections=${CONNECTIONS:-16}
wrk_threads=${WRK_THREADS:-2}
runs=${RUNS:-3}
floods=${FLOODS:-no yes other}
log_level=${LOG_LEVEL:-6}
rate=8000
audio_bytes=$(((duration + 2) * rate * 2))

command -v wrk >/dev/null || { echo "needs wrk (scripts/install-deps)" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nemra_host nemrasynth -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
name=statusbench$$
stub_pids=()
host_pid=""
other_pid=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in $host_pid $other_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${stub_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${stub_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  rm -f "/dev/shm/ulvo-mrcp-tts.$(id -u)/$name" "/dev/shm/ulvo-mrcp-tts.$(id -u)/${name}o"
}
trap cleanup EXIT

# wait_for TENTHS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds, at most TENTHS times.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; ++i)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "bench: gave up waiting for: $*" >&2
  return 1
}

# Starts a stub; its port goes to the variable named $2.
start_stub() {
  /usr/bin/python3 "$root/testhost/stubs/$1" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  stub_pids+=($!)
  wait_for 200 test -s "$tmp/$1.out"
  printf -v "$2" '%s' "$(head -n 1 "$tmp/$1.out")"
}
start_stub identity_stub.py iam_port
start_stub synth_stub.py synth_port
curl -sS --max-time 5 "http://127.0.0.1:$synth_port/control/mode?set=ok&bytes=$audio_bytes&chunks=3200" >/dev/null

tree=$tmp/tree
mkdir -p "$tree/bin" "$tree/conf" "$tree/plugin"
cp "$build/testhost/nemra_host" "$tree/bin/$name"
cp "$build/src/libnemrasynth.so" "$tree/plugin/"
cat >"$tree/conf/$name.toml" <<TOML
[server]
mode = "standalone"
[standalone]
iam_addr = "http://127.0.0.1:$iam_port/v3/auth/tokens"
user_name = "u"
user_password = "p"
user_domain_name = "d"
scope_project_name = "s"
token_expire = 3600
quon_addr = "ws://127.0.0.1:$synth_port/v10/tts/synth/demo/stream"
[tts.params]
default = '{"voice":"demo"}'
TOML

# The second host of the "other" runs: the same plug-in with its status
# service, no channels.
cp "$build/testhost/nemra_host" "$tree/bin/${name}o"
printf '[server]\nmode = "off"\n' >"$tree/conf/${name}o.toml"

# lines FILE PATTERN N: FILE has N lines with PATTERN.
lines() { [ "$(grep -c -- "$2" "$1")" -ge "$3" ]; }
status_port() { sed -n 's/.*"kind":"status-start".*"port":\([0-9]*\).*/\1/p' "$1"; }
token_taken() { [ "$(curl -s --max-time 1 "http://127.0.0.1:$iam_port/control/count")" -gt 0 ] 2>/dev/null; }

# One run: $1 its number, $2 the flood ("no", "yes": this host's service,
# "other": another host's). Prints its row.
one_run() {
  local n=$1 flood=$2 out=$tmp/out.$1 steps=$tmp/steps.$1 wrk_out=$tmp/wrk.$1
  mkfifo "$steps"
  mkdir -p "$tmp/wav.$n"
  (cd "$tree/bin" && exec "./$name" --plugin "$tree/plugin/libnemrasynth.so" --scenario "$steps" \
    --log "$tmp/host.$n.log" --log-level "$log_level" --measure --wav-dir "$tmp/wav.$n" \
    >"$out" 2>"$tmp/err.$n") &
  host_pid=$!
  exec 3<>"$steps"  # read-write: the open does not wait for the host
  echo '{"op":"status-start","addr":"127.0.0.1:0","allow":[]}' >&3
  wait_for 100 lines "$out" '"kind":"status-start"' 1
  local port
  port=$(status_port "$out")
  if [ "$flood" = other ]; then
    local other_out=$tmp/other.$n
    mkfifo "$tmp/other-steps.$n"
    (cd "$tree/bin" && exec "./${name}o" --plugin "$tree/plugin/libnemrasynth.so" \
      --scenario "$tmp/other-steps.$n" --log "$tmp/other.$n.log" --log-level "$log_level" \
      --no-media >"$other_out" 2>&1) &
    other_pid=$!
    exec 4<>"$tmp/other-steps.$n"
    echo '{"op":"status-start","addr":"127.0.0.1:0","allow":[]}' >&4
    wait_for 100 lines "$other_out" '"kind":"status-start"' 1
    port=$(status_port "$other_out")
  fi
  # The plug-in has its service address and token before the first SPEAK.
  wait_for 100 token_taken
  local i
  for ((i = 1; i <= channels; ++i)); do
    echo "{\"op\":\"open\",\"channel\":\"c$i\"}" >&3
  done
  for ((i = 1; i <= channels; ++i)); do
    echo "{\"op\":\"request\",\"channel\":\"c$i\",\"method\":\"SPEAK\",\"id\":$i,\"headers\":[[\"Content-Type\",\"text/plain\"]],\"body\":\"Speak.\"}" >&3
  done
  wait_for 300 lines "$out" '"request_state":"IN-PROGRESS"' "$channels"
  sleep 1  # every channel is playing
  if [ "$flood" != no ]; then
    wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" "http://127.0.0.1:$port/v10/status" >"$wrk_out"
  else
    sleep "$duration"
    : >"$wrk_out"
  fi
  if [ "$flood" = other ]; then
    exec 4>&-
    wait "$other_pid" || echo "bench: run $n: other host exit status $?" >&2
    other_pid=""
  fi
  wait_for 300 lines "$out" 'SPEAK-COMPLETE' "$channels"
  # The host's CPU time so far (user + system), before its teardown.
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$host_pid/stat")
  exec 3>&-
  wait "$host_pid" || echo "bench: run $n: host exit status $?" >&2
  host_pid=""
  /usr/bin/python3 - "$n" "$flood" "$out" "$wrk_out" "$channels" "$cpu" "$tmp/wav.$n" <<'PY'
import glob, json, re, sys
n, flood, out, wrk_out, channels, cpu, wav_dir = sys.argv[1:]
measure = None
completed = 0
for line in open(out):
    if not line.startswith("{"):
        continue
    record = json.loads(line)
    if record.get("kind") == "measure":
        measure = record
    if record.get("kind") == "event" and record.get("method") == "SPEAK-COMPLETE" \
            and record.get("completion_cause") == 0:
        completed += 1
wrk = open(wrk_out).read()
rps = re.search(r"Requests/sec:\s*([\d.]+)", wrk)
errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", wrk))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", wrk)
errors += int(non2xx.group(1)) if non2xx else 0
rf, ticks = measure["read_frame"], measure["ticks"]
frame = measure["frame_bytes"]
under = 0
for path in glob.glob(wav_dir + "/*.wav"):
    data = open(path, "rb").read()[44:]
    frames = [data[k:k + frame] for k in range(0, len(data), frame)]
    first = next((k for k, fr in enumerate(frames) if any(fr)), None)
    if first is not None:
        # The last frame holds the end marker's padding.
        under += sum(1 for fr in frames[first:-1] if 0 in fr)
print("| %s | %s | %s | %s | %d/%s | %d | %s | %.2f | %.2f | %.0f | %d | %d | %.1f | %d |" % (
    n, flood, "%.0f" % float(rps.group(1)) if rps else "-", errors if flood != "no" else "-",
    completed, channels, measure["max_channels"], cpu, rf["median_us"], rf["p99_us"],
    rf["max_us"], ticks["count"], ticks["late"], ticks["worst_late_ms"], under))
PY
  rm -rf "$tmp/wav.$n"
}

echo "channels $channels, audio $((duration + 2)) s each at $rate Hz; flood: wrk -t$wrk_threads -c$connections -d${duration}s /v10/status"
echo
echo "| run | flood | requests/s | errors | SPEAK-COMPLETE | channels | host CPU s | read_frame median us | read_frame p99 us | read_frame max us | ticks | late ticks | worst late ms | underrun frames |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
n=0
for ((r = 0; r < runs; ++r)); do
  for flood in $floods; do
    n=$((n + 1))
    one_run "$n" "$flood"
  done
done

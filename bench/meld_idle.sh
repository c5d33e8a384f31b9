#!/usr/bin/env bash
# The Meld helper at rest over a large clip folder, and how soon it picks up a new clip.
# Makes a folder of 10,000 small files named as Meld names its clips (FILES changes it), runs
# vextrel-meld on it, linked, with no Meld running (its port and the clip service are closed
# loopback ports) and no X display (folder pickup only), and reports:
#  - its CPU time (utime + stime from /proc) over a quiet stretch after start-up, 60 s by
#    default (IDLE_SECONDS changes it), as a share of one core;
#  - the pickup latency of LATENCY_CLIPS (3) new clips: from a finished clip renamed into the
#    folder to the helper's "new Meld clip" line.
# usage: bench/meld_idle.sh [HELPER...]   (default: $BUILD_DIR/plugins/meld/vextrel-meld)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
seconds="${IDLE_SECONDS:-60}"
files="${FILES:-10000}"
clips_for_latency="${LATENCY_CLIPS:-3}"
helpers=("$@")
[ ${#helpers[@]} -gt 0 ] || helpers=("$build/plugins/meld/vextrel-meld")

work="$(mktemp -d)"
helper_pid=""
cleanup() { [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/clips" "$work/incoming"
for ((i = 0; i < files; i++)); do
  printf -v name 'Meld Clip 2026-01-01 %02d-%02d-%02d %05d.mp4' \
    $((i / 3600 % 24)) $((i / 60 % 60)) $((i % 60)) "$i"
  printf 'clip %d' "$i" > "$work/clips/$name"
done
# A loopback port nothing listens on.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }
ticks() { awk '{print $14 + $15}' "/proc/$helper_pid/stat"; }

printf '%d clip files; CPU over %d s at rest; %d new clips for the latency\n' \
  "$files" "$seconds" "$clips_for_latency"
run=0
for helper in "${helpers[@]}"; do
  run=$((run + 1))
  home="$work/home$run"
  mkdir -p "$home/.config/Vextrel" "$home/library"
  echo '{"device_token": "tok", "device_id": "d1", "login": "streamer"}' \
    > "$home/.config/Vextrel/device.json"
  log="$work/helper$run.log"
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    "$helper" --api "http://127.0.0.1:$closed" --port "$closed" --clips-dir "$work/clips" \
    --save-dir "$home/library" >"$log" 2>&1 &
  helper_pid=$!
  for _ in $(seq 300); do grep -q 'folder-watch mode only' "$log" && break; sleep 0.1; done
  grep -q 'folder-watch mode only' "$log" || { cat "$log"; exit 1; }
  sleep 5  # start-up done: the first pass over the folder

  before=$(ticks)
  sleep "$seconds"
  after=$(ticks)
  cpu_ms=$(( (after - before) * 1000 / hz ))

  latencies=()
  for ((c = 0; c < clips_for_latency; c++)); do
    name="Meld Clip new $run-$c.mp4"
    head -c 300000 /dev/urandom > "$work/incoming/$name"
    sleep "0.$((RANDOM % 10))"  # land anywhere in the helper's 2-second cycle
    start=$(now)
    mv "$work/incoming/$name" "$work/clips/$name"
    found=""
    for _ in $(seq 1500); do
      if grep -qF "new Meld clip $work/clips/$name" "$log"; then found=$(now); break; fi
      sleep 0.01
    done
    [ -n "$found" ] || { echo "clip $name was not picked up"; cat "$log"; exit 1; }
    latencies+=("$(awk -v a="$start" -v b="$found" 'BEGIN {printf "%.2f", b - a}')")
    sleep 3
  done
  kill "$helper_pid"
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=""
  printf '  %s\n' "$helper"
  printf '    %-22s %6d ms over %d s (%s%% of one core)\n' "CPU time at rest" "$cpu_ms" \
    "$seconds" "$(awk -v c="$cpu_ms" -v s="$seconds" 'BEGIN {printf "%.3f", c / (s * 10)}')"
  printf '    %-22s %s s\n' "pickup latency" "${latencies[*]}"
done

#!/usr/bin/env bash
# What making a Short costs a stream being recorded: the real OBS Studio records its scene at
# 640x360 and 30 fps (simple output, x264 preset "medium") with its replay buffer on, on a
# private X display in a loopback-only network namespace, while the local clip service (pacing
# its encodes by OBS's frame times unless --obs-pacing off) formats a 1080p replay that
# `Vextrel --process` sent, and while the client shrinks an over-limit replay. Prints, for each
# window, OBS's mean frame render time and the frames it skipped for render lag and for
# encoder lag (its own GetStats counters), as markdown table rows. Needs root (network and PID
# namespaces), obs, Xvfb and ffmpeg (scripts/setup). BUILD_DIR (build) and BUILD_JOBS (2) choose the build.
# Arguments go to stream_cost_bench:
#   --scene light|capture|heavy (light)   a 640x360 picture; a 1280x720 video scaled into the
#                                         canvas; that with a sharpen filter, near the budget
#   --heavy-layers N (1)                  the heavy scene's videos over each other
#   --runs N (1)  --quiet-seconds S (40)  --replay-seconds S (60)  --settle-seconds S (5)
#   --vextrel PATH  --service PATH        programs to measure (default: this build's)
#   --service-arg ARG                     passed to vextrel-service (repeatable)
#   --client-arg ARG                      added to `Vextrel --process` (repeatable)
#   --client-env NAME=VALUE               set for Vextrel (repeatable)
#   --client-settings JSON                the client's desktop.json
#   --shrink-max-bytes N                  the shrink window's --max-bytes (half the replay)
#   --skip-shrink                         no shrink window
#   --keep-logs DIR                       keep OBS's log there
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j "${BUILD_JOBS:-2}" stream_cost_bench Vextrel vextrel-service >/dev/null
echo "before: $(uptime)" >&2
status=0
"$build/bench/stream_cost_bench" "$@" || status=$?
echo "after: $(uptime)" >&2
exit "$status"

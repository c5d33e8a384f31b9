#!/usr/bin/env bash
# A capture timed from the hotkey to the Short: the tray application, the real OBS Studio
# recording a moving 1080p test picture, and the local clip service, on a private desktop in a
# loopback-only network namespace (needs root or user namespaces). Arguments go to
# capture_bench: --runs N (3), --seconds 30|60|90|120 (60), --canvas WIDTHxHEIGHT (1920x1080).
# Needs what the tests need (scripts/setup): obs, Xvfb, dbus-daemon, dunst,
# gtk-sni-tray-standalone, xdotool, ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" capture_bench Vextrel vextrel-service >/dev/null
exec "$build/bench/capture_bench" "$@"

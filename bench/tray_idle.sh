#!/usr/bin/env bash
# Idle cost of the tray application: resident memory and CPU time over a quiet stretch
# (5 minutes by default; IDLE_SECONDS changes it), on a private desktop (Xvfb, a D-Bus
# session, dunst, gtk-sni-tray-standalone), signed in, with no OBS or Meld Studio running:
# every 5 seconds the supervisor reads OBS's settings and probes two loopback ports.
# Needs: Xvfb, dbus-daemon, dunst, gtk-sni-tray-standalone (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
seconds="${IDLE_SECONDS:-300}"
app="$build/desktop/Vextrel"
[ -x "$app" ] || { echo "build $app first"; exit 1; }

source bench/private_desktop.sh
start_private_desktop 640x480
sleep 1
dunst >/dev/null 2>&1 &
pids+=($!)
gtk-sni-tray-standalone --watcher >/dev/null 2>&1 &
pids+=($!)
sleep 3

mkdir -p "$work/home/.config/Vextrel"
echo '{"device_token": "tok", "device_id": "d1", "login": "streamer"}' \
  > "$work/home/.config/Vextrel/device.json"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" VEXTREL_API="http://127.0.0.1:9" \
  VEXTREL_NO_AUTOSTART=1 XDG_CURRENT_DESKTOP= QT_QPA_PLATFORM=xcb "$app" --background \
  >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
sleep 10  # start-up done: first tick, retry pass, tray registered

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$app_pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$app_pid/status")
cpu_ms=$(( (after - before) * 1000 / hz ))
printf '  %-36s %8d KiB (peak %d KiB, %d threads)\n' "resident memory at rest" "$rss" "$hwm" "$threads"
printf '  %-36s %8d ms over %d s (%s%% of one core)\n' "CPU time at rest" "$cpu_ms" "$seconds" \
  "$(awk -v c="$cpu_ms" -v s="$seconds" 'BEGIN {printf "%.3f", c / (s * 10)}')"

#!/usr/bin/env bash
# Takes the README's picture of the Windows tray's open menu (docs/tray-win32-menu.png):
# Vextrel.exe of a Windows build under Wine, on a private Xvfb (640x360) with a private Wine
# prefix; the icon sits in trayer's tray under twm, is right-clicked with xdotool, and the
# screen is grabbed with ffmpeg. Needs a Windows build (build-windows/desktop/Vextrel.exe, or
# BUILD_DIR) and Xvfb, twm, trayer, xdotool, wine, ffmpeg (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build-windows}"
out="${1:-docs/tray-win32-menu.png}"
exe="$build/desktop/Vextrel.exe"
[ -f "$exe" ] || { echo "build $exe first"; exit 1; }

source bench/private_desktop.sh
start_private_desktop 640x360
export WINEPREFIX="$work/wine" WINEDEBUG=-all
wineboot --init >/dev/null 2>&1 || true

for font in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do echo "$font \"fixed\""; done \
  > "$work/twmrc"
printf 'RandomPlacement\nUsePPosition "on"\nNoTitle\n' >> "$work/twmrc"
twm -f "$work/twmrc" >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdotool search --name "^panel$" >/dev/null 2>&1 && break; sleep 0.1; done
sleep 2  # trayer takes the tray selection

tray="$(xdotool search --name "^panel$" | head -1)"
windows() { xwininfo -tree -id "$tray" | grep -c '^ *0x'; }
before="$(windows)"

# Nothing answers on port 9: the menu shows the state before sign-in.
VEXTREL_API="http://127.0.0.1:9" VEXTREL_NO_AUTOSTART=1 \
  wine "$exe" --background > "$work/app.log" 2>&1 &
pids+=($!)
# The icon docks into trayer's window: one more window below it. A fresh prefix takes a while.
for _ in $(seq 900); do
  [ "$(windows)" -gt "$before" ] && break
  sleep 0.1
done
sleep 3  # the status line of the first supervisor pass

# The icon sits at the right end of trayer's window.
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH - 16)) $((Y + 16)) click 3
sleep 2
ffmpeg -v error -y -f x11grab -video_size 640x360 -i "$DISPLAY" -frames:v 1 "$out"
wineserver -k >/dev/null 2>&1 || true
echo "wrote $out"

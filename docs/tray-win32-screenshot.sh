#!/usr/bin/env bash
# Takes the README's picture of the Windows tray's open menu (docs/tray-win32-menu.png):
# Vextrel.exe of a Windows build under Wine, on a private Xvfb (640x360) with a private Wine
# prefix; the icon sits in trayer's tray under twm, is right-clicked with xdotool, and the
# screen is grabbed with ImageMagick's import. Needs a Windows build
# (build-windows/desktop/Vextrel.exe, or BUILD_DIR) and Xvfb, twm, trayer, xdotool, wine,
# ImageMagick (scripts/setup).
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

# Nothing answers on port 9: the menu shows the state before sign-in.
VEXTREL_API="http://127.0.0.1:9" VEXTREL_NO_AUTOSTART=1 \
  wine "$exe" --background > "$work/app.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  [ "$(xdotool search --name "^panel$" | head -1 | xargs -r xwininfo -children -id \
    | grep -c 'child')" != "0" ] 2>/dev/null && break
  sleep 0.1
done
sleep 5  # the icon docks

# The icon sits at the right end of trayer's window.
tray="$(xdotool search --name "^panel$" | head -1)"
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH - 16)) $((Y + 16)) click 3
sleep 2
import -window root "$out"
wineserver -k >/dev/null 2>&1 || true
echo "wrote $out"

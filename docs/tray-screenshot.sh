#!/usr/bin/env bash
# Takes the README's picture of the tray icon and its open menu (docs/tray-menu.png): the
# application before sign-in has finished, in the trayer tray under twm on a private Xvfb
# (640x360) with a private D-Bus session and the local clip service, the icon right-clicked
# with xdotool and the screen grabbed with ffmpeg. Needs a build (build/desktop/Vextrel,
# build/service/vextrel-service) and Xvfb, twm, trayer, xdotool, ffmpeg (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="${1:-docs/tray-menu.png}"
for f in "$build/desktop/Vextrel" "$build/service/vextrel-service"; do
  [ -x "$f" ] || { echo "build $f first"; exit 1; }
done

source bench/private_desktop.sh
start_private_desktop 640x360
"$build/service/vextrel-service" --port 0 --data "$work/service" > "$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.log" 2>/dev/null && break; sleep 0.1; done
api="$(sed -n 's/^listening on //p' "$work/service.log" | head -1)"
# twm places new windows where they ask to be, without title bars.
for font in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do echo "$font \"fixed\""; done \
  > "$work/twmrc"
printf 'RandomPlacement\nUsePPosition "on"\nNoTitle\n' >> "$work/twmrc"
twm -f "$work/twmrc" >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdotool search --name "^panel$" >/dev/null 2>&1 && break; sleep 0.1; done
sleep 2  # trayer takes the tray selection

mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" VEXTREL_API="$api" BROWSER=true \
  VEXTREL_NO_AUTOSTART=1 XDG_CURRENT_DESKTOP= QT_QPA_PLATFORM=xcb \
  "$build/desktop/Vextrel" --background > "$work/app.log" 2>&1 &
pids+=($!)
sleep 5  # the icon docks and sign-in gets its code

# The icon sits at the right end of trayer's window.
tray="$(xdotool search --name "^panel$" | head -1)"
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH - 16)) $((Y + 16)) click 3
sleep 1
ffmpeg -v error -y -f x11grab -video_size 640x360 -i "$DISPLAY" -frames:v 1 "$out"
echo "wrote $out"

#!/usr/bin/env bash
# Time to Short with the Windows programs under Wine: the same measure as time_to_short.sh
# (from `Vextrel --process REPLAY` to the last formatted file on disk, blur layout), with
# Vextrel.exe, vextrel-service.exe and the bundled ffmpeg.exe of an installed Windows build
# (`cmake --install build-windows --prefix STAGE`). Prints "seconds=S" for the --process run.
#
#   bench/time_to_short_wine.sh STAGE [REPLAY]
#
# REPLAY defaults to the replay time_to_short.sh makes. WINEPREFIX names the Wine prefix to
# use (default: a new one, made before the clock starts, removed at the end). SERVICE_ARGS
# passes options to the service.
set -euo pipefail
stage="$(realpath "$1")"
replay="${2:+$(realpath "$2")}"
cd "$(dirname "$0")"
# shellcheck source=bench/replay.sh
. ./replay.sh

work="$(mktemp -d)"
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$work/prefix"
  own_prefix=1
fi
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH="" DISPLAY=""
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null
  wineserver --kill 2>/dev/null || true
  [ -n "$own_prefix" ] && rm -rf "$WINEPREFIX"
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "$own_prefix" ] && { wine wineboot --init >/dev/null 2>&1; wineserver --wait; }
win() { winepath -w "$1" 2>/dev/null; }

mkdir -p "$work/data" "$work/library"
# shellcheck disable=SC2086
wine "$stage/bin/vextrel-service.exe" ${SERVICE_ARGS:-} --port 0 --data "$(win "$work/data")" \
  >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 600); do grep -q '^listening on ' "$work/service.out" && break; sleep 0.1; done
api="$(sed -n 's/^listening on \([^[:space:]]*\).*/\1/p' "$work/service.out")"
[ -n "$api" ] || { cat "$work/service.log" >&2; exit 1; }
export VEXTREL_API="$api"

coproc LINK { wine "$stage/bin/Vextrel.exe" --link --no-browser; }
exec {link_out}<&"${LINK[0]}"
read -r first <&"$link_out"
code="$(printf '%s' "$first" | sed -n 's/.*"code": *"\([^"]*\)".*/\1/p')"
# (A given prefix may be linked already: then --link says so at once.)
[ -z "$code" ] || wine "$stage/bin/vextrel-service.exe" approve "$code" --data "$(win "$work/data")" >/dev/null
cat <&"$link_out" >/dev/null
exec {link_out}<&-

cp "$replay" "$work/replay.mp4"
start=$(date +%s.%N)
wine "$stage/bin/Vextrel.exe" --process "$(win "$work/replay.mp4")" --seconds 120 --layout blur \
  --save-dir "$(win "$work/library")" >"$work/process.out" 2>&1 ||
  { cat "$work/process.out" >&2; exit 1; }
end=$(date +%s.%N)
grep -q '"formatted"' "$work/process.out" || { cat "$work/process.out" >&2; exit 1; }
awk -v a="$start" -v b="$end" 'BEGIN { printf "seconds=%.2f\n", b - a }'

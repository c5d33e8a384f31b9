#!/usr/bin/env bash
# Time to Short: from `Vextrel --process REPLAY` to the last formatted file on disk, against
# the local clip service on this machine (blur layout). Each call starts the service on a free
# loopback port with a fresh data folder, links a fresh client home to it, runs --process once
# and prints "seconds=S" (the --process run alone) on standard output.
#
#   bench/time_to_short.sh VEXTREL VEXTREL_SERVICE [REPLAY]
#
# REPLAY defaults to a 60 s 1280x720 30 fps test picture with a tone, made once with FFmpeg
# (bench/.cache/replay_720p_60s.mp4). SERVICE_ARGS passes options to the service. Run it under
# /usr/bin/time -v or hyperfine for several runs, e.g.
#   hyperfine -r 5 'bench/time_to_short.sh build/desktop/Vextrel build/service/vextrel-service'
set -euo pipefail
client="$(realpath "$1")"
service="$(realpath "$2")"
replay="${3:+$(realpath "$3")}"
cd "$(dirname "$0")"
# shellcheck source=bench/replay.sh
. ./replay.sh

work="$(mktemp -d)"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data"
# shellcheck disable=SC2086
"$service" ${SERVICE_ARGS:-} --port 0 --data "$work/data" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 200); do grep -q '^listening on ' "$work/service.out" && break; sleep 0.05; done
api="$(sed -n 's/^listening on //p' "$work/service.out")"
[ -n "$api" ] || { cat "$work/service.log" >&2; exit 1; }
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" VEXTREL_API="$api"
unset DBUS_SESSION_BUS_ADDRESS

# Link without a browser: --link prints the code as its first line; approve it on the service.
coproc LINK { "$client" --link --no-browser; }
exec {link_out}<&"${LINK[0]}"
read -r first <&"$link_out"
code="$(printf '%s' "$first" | sed -n 's/.*"code": *"\([^"]*\)".*/\1/p')"
"$service" approve "$code" --data "$work/data" >/dev/null
cat <&"$link_out" >/dev/null
exec {link_out}<&-

cp "$replay" "$work/replay.mp4"
start=$(date +%s.%N)
"$client" --process "$work/replay.mp4" --seconds 120 --layout blur --save-dir "$work/library" \
  >"$work/process.out" 2>&1 || { cat "$work/process.out" >&2; exit 1; }
end=$(date +%s.%N)
grep -q '"formatted"' "$work/process.out" || { cat "$work/process.out" >&2; exit 1; }
awk -v a="$start" -v b="$end" 'BEGIN { printf "seconds=%.2f\n", b - a }'

#!/usr/bin/env bash
# Benchmarks of the clip pipeline, run on demand (not part of the tests):
#  1. peak resident memory of one 95 MiB upload to a loopback sink, next to the
#     client at rest and next to the same upload by `curl --data-binary`;
#  2. the local trim of a 120 s 1080p clip, next to a plain copy of the file.
# Needs: ffmpeg, curl, GNU time (/usr/bin/time), hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" vextrel_bench >/dev/null
bench="$build/bench/vextrel_bench"

work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

peak_kib() { /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }; cat "$work/time"; }

echo "== upload memory (95 MiB file to a loopback sink)"
head -c 99614720 /dev/urandom > "$work/clip.mp4"
"$bench" serve > "$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"
idle=$(peak_kib "$bench" idle)
ours=$(peak_kib "$bench" upload "$url" "$work/clip.mp4")
curl_kib=$(peak_kib curl -sS -o /dev/null -H 'Content-Type: video/mp4' --data-binary @"$work/clip.mp4" "$url/api/addon/clips")
printf '  %-34s %8d KiB\n' "client at rest" "$idle" \
  "client upload (streamed)" "$ours" "curl --data-binary" "$curl_kib"
printf '  upload above rest: %d KiB\n' $((ours - idle))

echo "== local trim of a 120 s 1080p clip"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 120 \
  -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p "$work/long.mp4"
ls -l "$work/long.mp4" | awk '{printf "  source: %.1f MiB\n", $5/1048576}'
mkdir -p "$work/lib"
hyperfine --warmup 1 --runs 5 --export-csv "$work/h.csv" \
  -n copy "cp $work/long.mp4 $work/copy.mp4" \
  -n trim "$bench trim $work/long.mp4 60 $work/lib"
awk -F, '$1=="copy"{c=$2} $1=="trim"{t=$2} END{printf "  trim/copy ratio: %.1f (trim %.3f s, copy %.3f s)\n", t/c, t, c}' "$work/h.csv"

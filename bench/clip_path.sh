#!/usr/bin/env bash
# The way one clip takes through the program's own code: runs `Vextrel --process` on a short
# replay against the local clip service (started here, on a free loopback port) under
# Valgrind's callgrind, and counts the source files of the project whose functions ran and
# the calls that go from one file into another ("hops"), with the files entered most often.
# Needs a Debug build (no inlining hides a call): BUILD_DIR (default build-debug), made with
#   cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug
#   cmake --build build-debug --target Vextrel vextrel-service
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${BUILD_DIR:-build-debug}"
vextrel="$build/desktop/Vextrel"
service="$build/service/vextrel-service"
[ -x "$vextrel" ] && [ -x "$service" ] || { echo "build $vextrel and $service first"; exit 1; }
work="$(mktemp -d)"
svc_pid=""
cleanup() { [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="" XDG_DATA_HOME="" DBUS_SESSION_BUS_ADDRESS=""
mkdir -p "$HOME"

"$service" --port 0 --data "$work/service" >"$work/service.out" 2>"$work/service.log" &
svc_pid=$!
for _ in $(seq 300); do grep -q '^listening on ' "$work/service.out" && break; sleep 0.1; done
export VEXTREL_API="$(sed -n 's/^listening on //p' "$work/service.out")"
"$vextrel" --link --no-browser >"$work/link.events" &
link_pid=$!
for _ in $(seq 300); do grep -q '"event": "code"' "$work/link.events" && break; sleep 0.1; done
"$service" approve "$(sed -n 's/.*"code": "\([^"]*\)".*/\1/p' "$work/link.events" | head -n 1)" \
  --data "$work/service" >/dev/null
wait "$link_pid"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=640x360:rate=30:duration=12" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=12" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/replay.mp4"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --compress-strings=no \
  --compress-pos=no --trace-children=no \
  "$vextrel" --process "$work/replay.mp4" --seconds 10 --save-dir "$work/library" \
  >"$work/process.events" 2>"$work/valgrind.log"
grep -q '"event": "done"' "$work/process.events" || { cat "$work/process.events"; exit 1; }

# A call edge is counted once however often it ran: caller function -> callee function, each
# with the file it is written in; only files of this project (not tests, not libraries).
awk -v root="$root/" '
  function clean(f) { while (sub(/\/[^\/]+\/\.\.\//, "/", f)) {} return f }
  function ours(f) {
    return index(f, root) == 1 && substr(f, length(root) + 1) !~ /^(tests|build[^\/]*)\//
  }
  function short(f) { return substr(f, length(root) + 1) }
  /^fl=/ { file = clean(substr($0, 4)); next }
  /^f[ie]=/ { next }
  /^fn=/ { fn = substr($0, 4); fnfile = file; if (ours(file)) seen[short(file)] = 1; next }
  /^cf[il]=/ { cfile = clean(substr($0, 5)); next }
  /^cfn=/ { cfn = substr($0, 5); if (cfile == "") cfile = file; next }
  /^calls=/ {
    if (ours(fnfile) && ours(cfile) && fnfile != cfile) {
      edge = fn "\t" cfn
      if (!(edge in edges)) {
        edges[edge] = 1; hops++; entered[short(cfile)]++
        if (short(fnfile) !~ /^platform\// && short(cfile) !~ /^platform\//) above++
      }
    }
    if (ours(cfile)) seen[short(cfile)] = 1
    cfile = ""
    next
  }
  END {
    n = 0; m = 0
    for (f in seen) { n++; if (f !~ /^platform\//) m++ }
    printf "files of the project that ran: %d (%d outside platform/)\n", n, m
    printf "calls from one file into another: %d (%d between files outside platform/)\n", hops, above
    print "files entered most often (distinct calls into them):"
    for (f in entered) printf "  %4d  %s\n", entered[f], f | "sort -rn | head -15"
  }' "$work/callgrind.out"

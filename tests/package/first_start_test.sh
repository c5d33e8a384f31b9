#!/usr/bin/env bash
# The first start of the Debian packages of DEB_DIR as a new user has it, with nothing set by
# hand: in a pristine Debian 12 root (debootstrap --variant=minbase), apt installs vextrel and
# vextrel-obs-plugin from a local repository of the three packages (Recommends bring
# vextrel-service along), the service's user unit is enabled for all users, and a new user
# without VEXTREL_API runs "Vextrel --link --no-browser" (which says once that it cannot reach
# the local clip service), starts the service as its unit does, approves the code Vextrel
# printed with "vextrel-service approve CODE", and sees "Vextrel --status" say it is linked. VEXTREL_API still wins: pointed at a second service, Vextrel links there.
#
#   bash tests/package/first_start_test.sh [DEB_DIR]
#
# Run as root (it makes the root with debootstrap and chroots into it). systemd does not run
# in a chroot: the service runs as its unit's ExecStart. The root is cached as a tarball in
# ~/.cache/vextrel/first-start/, named after what it holds, and so are the packages apt
# downloads into it. The mounts the root needs (/dev, /proc, the download cache) live in a
# mount namespace of this test's own, and everything started in the root in a PID namespace of
# its own, so that neither a mount nor a process outlives the test; the user's part runs in a
# network namespace with only loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."
debs="${1:-out/deb}"
SUITE=bookworm
VARIANT=minbase
ARCH="$(dpkg --print-architecture)"
USER_NAME=streamer
SECOND_PORT=8799
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vextrel/first-start"

[ "$(id -u)" = 0 ] || { echo "first_start_test: run as root (it uses debootstrap and chroot)" >&2; exit 2; }
shopt -s nullglob
files=("$debs"/*.deb)
[ ${#files[@]} -eq 3 ] || { echo "first_start_test: expected 3 packages in $debs" >&2; exit 2; }

# The Debian mirror of this machine's apt sources (one-line or deb822 form) that serves SUITE.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$SUITE" '
      /^[[:space:]]*#/ { next }
      $1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (j = 2; j <= NF; j++) if ($j == suite) found = 1 }
      /^[[:space:]]*$/ { if (found && uri != "") { print uri; exit } uri = ""; found = 0 }
      END { if (found && uri != "") print uri }
    ' "$f"
  done | head -n 1
}
mirror="$(debian_mirror)"
[ -n "$mirror" ] || { echo "first_start_test: no Debian mirror for $SUITE in /etc/apt/sources.list{,.d}" >&2; exit 2; }
mirror="${mirror%/}"

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

work="$(mktemp -d -p /var/tmp vextrel-first-start.XXXXXX)"
root="$work/root"
cleanup() {
  # The mounts were made in a namespace that has ended; never delete through one.
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "first_start_test: something is still mounted under $work; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
started=$SECONDS

# The pristine root: made once, then unpacked from the cache. Its name tells what it holds.
key="$(printf '%s\n' "$SUITE" "$VARIANT" "$ARCH" "$mirror" | sha256sum | cut -c1-16)"
tarball="$cache/debian-$SUITE-$VARIANT-$ARCH-$key.tar.gz"
mkdir -p "$cache/apt-archives/partial" "$root"
if [ -s "$tarball" ]; then
  tar -xzpf "$tarball" --numeric-owner -C "$root"
  pass "pristine $SUITE root unpacked from the cache ($(basename "$tarball"))"
else
  debootstrap --variant="$VARIANT" --arch="$ARCH" "$SUITE" "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; echo "FAILED: debootstrap" >&2; exit 1; }
  rm -f "$root"/var/cache/apt/archives/*.deb  # debootstrap's downloads, as apt-get clean
  rm -f "$cache"/debian-*.tar.gz                # roots of another recipe or mirror
  tar -czpf "$tarball.part" --numeric-owner -C "$root" .
  mv "$tarball.part" "$tarball"
  pass "pristine $SUITE root made with debootstrap from $mirror and cached"
fi
echo "  ($((SECONDS - started)) s)"

# The three packages as a local repository, as an archive would offer them.
repo="$root/var/local/vextrel"
mkdir -p "$repo"
cp "${files[@]}" "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
chmod -R a+rX "$repo"
echo "deb [trusted=yes] file:/var/local/vextrel ./" >"$root/etc/apt/sources.list.d/vextrel.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# What the new user does, as that user in the root; its findings are lines "ok: ..." or
# "FAILED: ...".
cat >"$root/usr/local/bin/first-start-as-user" <<'USER'
#!/bin/bash
set -u
second_port="$1"
cd "$HOME"
say() { echo "$1: $2"; }
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
# Waits up to 60 s until FILE has a line matching PATTERN.
await() {
  local i
  for i in $(seq 600); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
code_of() { sed -n 's/.*"event": "code", "code": "\([^"]*\)".*/\1/p' "$1" | head -n 1; }

if env | grep -q '^VEXTREL_API='; then say FAILED "VEXTREL_API is set"; fi

# Signing in before the service runs: Vextrel says once that it cannot reach it, and keeps
# trying (its next try comes 5 s later).
Vextrel --link --no-browser >link.out 2>link.err &
link=$!
pids+=($link)
notice="Vextrel can't reach the clip service at http://127.0.0.1:8765. Start the local clip service"
if await link.out "$notice"; then
  say ok "Vextrel --link says it cannot reach the local clip service"
else
  say FAILED "Vextrel --link did not say that it cannot reach the service: $(cat link.out link.err)"
fi

# The service, as its user unit starts it.
exec_start="$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/vextrel-service.service)"
$exec_start >service.out 2>service.err &
pids+=($!)
if await service.out "listening on http://127.0.0.1:8765"; then
  say ok "the unit's ExecStart ($exec_start) listens on http://127.0.0.1:8765"
else
  say FAILED "the service did not start: $(cat service.out service.err)"
  exit 0
fi

# Linking with the packaged defaults: the code printed, approved with the service's command.
if await link.out '"event": "code"'; then
  code="$(code_of link.out)"
  say ok "Vextrel --link --no-browser printed the code $code"
  if vextrel-service approve "$code" >approve.out 2>&1; then
    say ok "vextrel-service approve $code"
  else
    say FAILED "vextrel-service approve $code: $(cat approve.out)"
  fi
else
  say FAILED "Vextrel --link printed no code: $(cat link.out link.err)"
fi
if wait "$link"; then say ok "Vextrel --link ended linked"; else say FAILED "Vextrel --link: $(cat link.out)"; fi
if grep -qF '{"event": "linked", "login": "streamer"}' link.out; then
  say ok "Vextrel --link printed the linked event"
else
  say FAILED "no linked event: $(cat link.out)"
fi
if [ "$(grep -cF "$notice" link.out)" = 1 ]; then
  say ok "Vextrel --link said it once"
else
  say FAILED "Vextrel --link said it more than once: $(cat link.out)"
fi
status="$(Vextrel --status 2>&1)"
case "$status" in
  *'"event": "status"'*'"linked": true'*'"login": "streamer"'*)
    say ok "Vextrel --status says it is linked as streamer" ;;
  *) say FAILED "Vextrel --status: $status" ;;
esac

# VEXTREL_API wins: a second service on another port, another account, another configuration.
vextrel-service --port "$second_port" --data "$HOME/second" --login other >second.out 2>second.err &
pids+=($!)
await second.out "listening on" || say FAILED "the second service did not start: $(cat second.err)"
export VEXTREL_API="http://127.0.0.1:$second_port" XDG_CONFIG_HOME="$HOME/second-config"
Vextrel --link --no-browser >second-link.out 2>&1 &
link=$!
pids+=($link)
if await second-link.out '"event": "code"'; then
  vextrel-service approve "$(code_of second-link.out)" --data "$HOME/second" >/dev/null 2>&1 ||
    say FAILED "the second service does not know the code: $(cat second-link.out)"
fi
wait "$link" || true
status="$(Vextrel --status 2>&1)"
case "$status" in
  *'"linked": true'*'"login": "other"'*)
    say ok "with VEXTREL_API=$VEXTREL_API, Vextrel linked to that service instead" ;;
  *) say FAILED "with VEXTREL_API set, Vextrel --status: $status" ;;
esac
USER
chmod 755 "$root/usr/local/bin/first-start-as-user"

# Everything in the root: a mount namespace for its mounts and a PID namespace, whose
# processes all end with it.
set +e
unshare --mount --propagation private --pid --fork \
  bash -s "$root" "$cache/apt-archives" "$USER_NAME" "$SECOND_PORT" >"$work/inner.log" 2>&1 <<'INNER'
set -eu
root="$1" archives="$2" user="$3" second_port="$4"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t proc proc "$root/proc"
mount --bind "$archives" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

echo "step: apt-get update"
in_root apt-get update -q >/dev/null
echo "step: apt-get install vextrel vextrel-obs-plugin"
in_root apt-get install -y -q vextrel vextrel-obs-plugin >"$root/root/install.log" 2>&1 ||
  { tail -n 40 "$root/root/install.log"; echo "FAILED: apt-get install"; exit 1; }
echo "ok: apt-get install vextrel vextrel-obs-plugin"
# The download cache keeps only what the mirror still serves.
in_root apt-get autoclean -q >/dev/null || true
for pkg in vextrel vextrel-obs-plugin vextrel-service; do
  if in_root dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q ' installed$'; then
    echo "ok: $pkg is installed"
  else
    echo "FAILED: $pkg is not installed"
  fi
done
if [ "$(readlink "$root/etc/systemd/user/default.target.wants/vextrel-service.service")" = \
     /usr/lib/systemd/user/vextrel-service.service ]; then
  echo "ok: the service's user unit is enabled for all users"
else
  echo "FAILED: no log-in link for vextrel-service.service in /etc/systemd/user"
fi
in_root useradd --create-home --shell /bin/bash "$user"
echo "ok: user $user created"

# The user's part with only loopback.
unshare --net bash -c '
  ip link set lo up
  exec chroot --userspec="$1:$1" "$2" env -i HOME="/home/$1" USER="$1" LOGNAME="$1" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \
    timeout 300 /usr/local/bin/first-start-as-user "$3"' _ "$user" "$root" "$second_port"
INNER
inner=$?
set -e
while IFS= read -r line; do
  case "$line" in
    ok:*) echo "$line" ;;
    FAILED:*) fail "${line#FAILED: }" ;;
    step:*) ;;
    *) echo "  $line" ;;
  esac
done <"$work/inner.log"
[ "$inner" -eq 0 ] || fail "the run in the root ended with status $inner"
echo "  ($((SECONDS - started)) s in all)"
grep -q 'with VEXTREL_API' "$work/inner.log" || fail "the run did not get to its last check"

if [ "$failures" -gt 0 ]; then
  echo "first_start_test: $failures check(s) failed" >&2
  exit 1
fi
echo "first_start_test: all checks passed"

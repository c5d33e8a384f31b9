#!/usr/bin/env bash
# Checks the Debian packages of out/deb/ with lintian, installs them on this machine (as root:
# it changes the system), checks what they put in place, starts the real OBS Studio and checks
# that it loads the packaged plugin from the system plugin folder, then removes the packages
# again, also when a check fails. Run it alone, never beside other tests.
#
#   bash tests/package/install_test.sh [DEB_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
debs="${1:-out/deb}"
APP_ID=com.vextrel.Desktop
PACKAGES=(vextrel vextrel-obs-plugin vextrel-service)
ICON_SIZES=(16 22 24 32 48 64 128 256)

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

[ "$(id -u)" = 0 ] || { echo "install_test: run as root (it installs packages)" >&2; exit 2; }
shopt -s nullglob
files=("$debs"/*.deb)
[ ${#files[@]} -eq 3 ] || { echo "install_test: expected 3 packages in $debs" >&2; exit 2; }
for pkg in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
    echo "install_test: $pkg is installed already; remove it first" >&2
    exit 2
  fi
done

# While the packages are installed, every OBS Studio on this machine loads their plugin: the
# tests that run OBS take turns through the same lock, held here until the packages are gone.
exec 9>"${TMPDIR:-/tmp}/vextrel-real-obs-test.lock"
flock -w 600 9 || { echo "install_test: another OBS test kept running" >&2; exit 1; }

tmp="$(mktemp -d)"
login_link=/etc/systemd/user/default.target.wants/vextrel-service.service
cleanup() {
  apt-get purge -y "${PACKAGES[@]}" >"$tmp/remove.log" 2>&1 ||
    { cat "$tmp/remove.log" >&2; echo "FAILED: removing the packages" >&2; }
  rm -rf "$tmp"
  # Purging the service removes its log-in link for all users.
  if [ -e "$login_link" ] || [ -L "$login_link" ]; then
    echo "FAILED: $login_link is still there after the purge" >&2
    exit 1
  fi
  echo "ok: purging vextrel-service removed its log-in link for all users"
}
trap cleanup EXIT

check "lintian reports no error" lintian --fail-on error --tag-display-limit 0 "${files[@]}"

apt-get install -y --no-install-recommends "${files[@]/#/./}" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; echo "FAILED: installing the packages" >&2; exit 1; }
pass "apt-get installs ${files[*]}"

# The program, as a user without a configuration would run it.
home="$tmp/home"
mkdir -p "$home"
as_user() {
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" "$@"
}
check "Vextrel --version" test "$(as_user /usr/bin/Vextrel --version)" = "Vextrel Desktop $(
  dpkg-query -W -f='${Version}' vextrel | sed 's/-[^-]*$//')"
check "Vextrel --status (not linked)" \
  test "$(as_user /usr/bin/Vextrel --status)" = '{"event": "status", "linked": false}'
check "vextrel-meld --help" sh -c "$(declare -f as_user); home='$home' tmp='$tmp';
  as_user /usr/bin/vextrel-meld --help | grep -q -- --clips-dir"
check "vextrel-service --help" sh -c "/usr/bin/vextrel-service --help | grep -q -- --data"

# Desktop integration.
desktop=/usr/share/applications/$APP_ID.desktop
metainfo=/usr/share/metainfo/$APP_ID.metainfo.xml
check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry starts the installed program" \
  test "$(sed -n 's/^Exec=//p' "$desktop")" = Vextrel
check "metainfo is valid" appstreamcli validate --no-net --pedantic "$metainfo"
check "no autostart entry for everyone" test ! -e /etc/xdg/autostart/$APP_ID.desktop
check "scalable icon" test -s /usr/share/icons/hicolor/scalable/apps/$APP_ID.svg
for size in "${ICON_SIZES[@]}"; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png
  check "${size}x${size} icon" python3 tests/package/icon_check.py size "$png" "$size"
done
if command -v rsvg-convert >/dev/null; then
  rsvg-convert -w 64 -h 64 /usr/share/icons/hicolor/scalable/apps/$APP_ID.svg -o "$tmp/svg64.png"
  check "the SVG icon draws the tray icon" python3 tests/package/icon_check.py same \
    "$tmp/svg64.png" /usr/share/icons/hicolor/64x64/apps/$APP_ID.png
else
  fail "rsvg-convert (librsvg2-bin) is missing: the SVG icon is not compared"
fi
for page in Vextrel vextrel-meld vextrel-service; do
  check "manual page $page(1)" test -s /usr/share/man/man1/$page.1.gz
done
for pkg in "${PACKAGES[@]}"; do
  check "$pkg: copyright and changelog" test -s /usr/share/doc/$pkg/copyright \
    -a -s /usr/share/doc/$pkg/changelog.Debian.gz
done
unit=/usr/lib/systemd/user/vextrel-service.service
check "service user unit runs the installed service" \
  test "$(sed -n 's/^ExecStart=//p' "$unit")" = /usr/bin/vextrel-service
# Enabled for every user, as deb-systemd-helper enables a user unit: a link in the global
# user configuration, for the target its [Install] section names.
check "service user unit is enabled for all users" test "$(readlink "$login_link")" = "$unit"

# OBS Studio loads the plugin from the system folder. OBS reaches out to the internet when it
# starts, so it runs in a network namespace with only loopback; there it gets a virtual
# display and a fresh home, so that no plugin of a user's folder exists. Its PATH leads
# nowhere: the plugin must find Vextrel through its installed location.
module=$(dpkg -L vextrel-obs-plugin | grep '/obs-plugins/vextrel-obs\.so$' || true)
check "plugin module in OBS's system plugin folder" \
  test "$module" = "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/obs-plugins/vextrel-obs.so"
check "plugin data in OBS's system data folder" \
  test -s /usr/share/obs/obs-plugins/vextrel-obs/locale/en-US.ini
obs_home="$tmp/obs-home"
mkdir -p "$obs_home/.config/obs-studio"
printf '[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n' \
  >"$obs_home/.config/obs-studio/global.ini"
obs_log="$tmp/obs.log"
obs_wait_seconds=${VEXTREL_OBS_WAIT_SECONDS:-90}
unshare -n bash -s "$obs_home" "$obs_log" "$tmp" "$obs_wait_seconds" <<'INNER' || true
set -u
home="$1" log="$2" tmp="$3" limit="$4"
ip link set lo up
Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
env -i PATH=/nonexistent HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  DISPLAY=":$(cat "$tmp/display")" QT_QPA_PLATFORM=xcb \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
  /usr/bin/obs --disable-shutdown-check --disable-updater --multi >"$log" 2>&1 &
obs=$!
# Until OBS has loaded its modules and listed them (or ended).
for _ in $(seq $((limit * 10))); do
  grep -q "^.*==== Startup complete" "$log" && break
  kill -0 "$obs" 2>/dev/null || break
  sleep 0.1
done
kill "$obs" 2>/dev/null; wait "$obs" 2>/dev/null
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit 0
INNER
log_text="$(cat "$obs_log" "$obs_home"/.config/obs-studio/logs/*.txt 2>/dev/null || true)"
has_log() { grep -qF -- "$1" <<<"$log_text"; }
check "OBS started" has_log "==== Startup complete"
check "OBS loaded the plugin" has_log "[vextrel-obs] loaded"
check "OBS lists the plugin among its modules" has_log "    vextrel-obs.so"
check "the plugin found the installed Vextrel" has_log "[vextrel-obs] using /usr/bin/Vextrel"
check "the plugin's texts were found" sh -c "! grep -q \"Failed to load.*text for module: 'vextrel-obs\" <<'EOT'
$log_text
EOT"
check "no plugin of a user's folder" test ! -e "$obs_home/.config/obs-studio/plugins"
if [ "$failures" -gt 0 ]; then
  echo "---- OBS log ----" >&2
  tail -c 6000 <<<"$log_text" >&2
  echo "install_test: $failures check(s) failed" >&2
  exit 1
fi
echo "install_test: all checks passed"

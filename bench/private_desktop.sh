# Sourced by the scripts that run the tray application on a desktop of their own: a work
# folder removed on exit with every program started, a private Xvfb and a private D-Bus
# session bus (no service activation). Programs the caller starts go into `pids`.
#   start_private_desktop WIDTHxHEIGHT   sets DISPLAY and DBUS_SESSION_BUS_ADDRESS
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

start_private_desktop() {
  cat > "$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$1x24" 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$work/display")" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  dbus-daemon --nofork --config-file="$work/bus.conf" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
}

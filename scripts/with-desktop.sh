#!/usr/bin/env bash
# Runs a command inside a private desktop: its own X server (Xvfb), its own
# session bus, and HOME and the XDG directories in a fresh temporary folder.
set -euo pipefail

root=$(mktemp -d /tmp/quorvel-desktop-XXXXXX)
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
       XDG_CACHE_HOME=$root/cache XDG_STATE_HOME=$root/state XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: it only adds noise and start-up time to the tests.
export NO_AT_BRIDGE=1

exec 3> "$root/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$root/xvfb.log" 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
if [ ! -s "$root/display" ]; then echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$root/display")"
exec 3>&-

status=0
dbus-run-session -- "$@" || status=$?
exit $status

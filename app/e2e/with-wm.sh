#!/usr/bin/env bash
# Runs a command on the display in DISPLAY with a window manager (openbox) managing it, as on
# a desktop: windows get frames, focus follows clicks and activation requests, stacking and
# placement are the window manager's. Waits (at most 10 s) for openbox to take the display,
# and stops it by its PID when the command ends.
#   with-wm.sh COMMAND [ARG...]
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "with-wm.sh: no DISPLAY" >&2; exit 2; }
command -v openbox >/dev/null || { echo "with-wm.sh: openbox is not installed (scripts/setup)" >&2; exit 2; }
ready=$(mktemp -u "${TMPDIR:-/tmp}/tvp-wm-XXXXXX")
# An empty configuration of its own: the user's menus and autostart stay out of the test.
config=$(mktemp -d "${TMPDIR:-/tmp}/tvp-wm-config-XXXXXX")
XDG_CONFIG_HOME="$config" XDG_CONFIG_DIRS=/etc/xdg openbox --startup "touch $ready" >/dev/null 2>&1 &
wm=$!
stop() {
  kill -TERM "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  rm -rf "$ready" "$config"
}
trap stop EXIT
for _ in $(seq 1 200); do
  [ -e "$ready" ] && break
  kill -0 "$wm" 2>/dev/null || { echo "with-wm.sh: openbox ended before it took the display" >&2; exit 2; }
  sleep 0.05
done
[ -e "$ready" ] || { echo "with-wm.sh: openbox did not take the display within 10 s" >&2; exit 2; }
status=0
"$@" || status=$?
exit $status

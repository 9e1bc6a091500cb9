#!/bin/sh
# Runs a test program on a private session bus where gnome-keyring-daemon serves the Secret
# Service, its login keyring unlocked with a test password. Everything lives in a temporary
# home that is removed afterwards. Exits 77 (skipped) when the bus or the daemon cannot be
# started; every wait is bounded. With TVP_TEST_BUS=bare the bus has no Secret Service at all:
# no daemon runs, and the bus can start none (its configuration names no service folder);
# the program sees TVP_TEST_BARE_BUS=1.
set -u
program=$1
shift
for tool in dbus-run-session dbus-daemon gnome-keyring-daemon secret-tool timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
root=$(mktemp -d "${TMPDIR:-/tmp}/tvp-keyring-XXXXXX") || exit 77
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/run" "$root/data" "$root/config"
chmod 700 "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state"
export TVP_TEST_KEYRING_PASSWORD="talvane-test-password"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

if [ "${TVP_TEST_BUS:-}" = bare ]; then
    unset TVP_TEST_KEYRING_PASSWORD
    export TVP_TEST_BARE_BUS=1
    cat > "$root/bare.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    printf '%s\n' 'exec "$@"' > "$root/inner.sh"
    bus_config="--config-file=$root/bare.conf"
else
    bus_config=""
cat > "$root/inner.sh" <<'INNER'
set -u
program=$1
shift
# The password file is opened here, before the daemon starts, and removed at once: the daemon
# reads the open descriptor, so its start can never race the removal.
printf '%s' "$TVP_TEST_KEYRING_PASSWORD" > "$XDG_RUNTIME_DIR/pw"
exec 3< "$XDG_RUNTIME_DIR/pw"
rm -f "$XDG_RUNTIME_DIR/pw"
gnome-keyring-daemon --foreground --unlock --components=secrets <&3 > "$XDG_RUNTIME_DIR/daemon.log" 2>&1 &
daemon=$!
exec 3<&-
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
# The login keyring is made from the password first: a request before it exists asks for a
# default keyring through a prompt that cannot show here, and a busy machine can be that slow.
for _ in $(seq 1 100); do
    [ -f "$XDG_DATA_HOME/keyrings/login.keyring" ] && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.2
done
# Ready when an item can be written and read back (about a second; at most twenty).
ready=no
for _ in $(seq 1 40); do
    if printf 'probe' | timeout 5 secret-tool store --label=probe tvp-test ready 2>/dev/null &&
       [ "$(timeout 5 secret-tool lookup tvp-test ready 2>/dev/null)" = "probe" ]; then
        timeout 5 secret-tool clear tvp-test ready 2>/dev/null
        ready=yes
        break
    fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.5
done
if [ "$ready" != yes ]; then
    echo "skipped: gnome-keyring-daemon did not come up"; cat "$XDG_RUNTIME_DIR/daemon.log"
    exit 77
fi
# A test may stop and continue the daemon (a Secret Service that does not answer) by its PID,
# or stop it and start another over the same keyrings (their folder, which is also where the
# bus looks for service files of this home).
export TVP_TEST_KEYRING_PID=$daemon TVP_TEST_KEYRING_DATA=$XDG_DATA_HOME
"$program" "$@"
INNER
fi

timeout "${TVP_KEYRING_TIMEOUT:-100}" dbus-run-session $bus_config -- sh "$root/inner.sh" "$program" "$@"
status=$?
# dbus-run-session itself failing to start (no dbus-daemon) counts as skipped.
[ $status -eq 124 ] && echo "timed out"
# A failed run keeps what explains it before the home goes: the application's logs and crash
# reports, next to the peers' logs of the run (each file's last 256 KiB, at most 64 files; the
# keyrings stay behind).
if [ $status -ne 0 ] && [ $status -ne 77 ] && [ -d "${KELVOR_PEERS_RUN:-}" ]; then
    name=$(basename "$program")
    for arg in "$@"; do
        case $arg in
            */*) name=$(basename "$arg") ;;
            --gtest_filter=*) name="$name-$(printf '%s' "${arg#--gtest_filter=}" | tr -c 'A-Za-z0-9_' '_')" ;;
        esac
    done
    kept="$KELVOR_PEERS_RUN/kept-homes/$name-$(date -u +%Y%m%dT%H%M%SZ)-$$"
    mkdir -p "$kept" && echo "the failed run's application files are kept in $kept"
    # Logs and crash reports first, then the rest.
    (cd "$root" && { find home data config state -type f \( -ipath '*log*' -o -ipath '*crash*' \) 2>/dev/null
                     find home data config state -type f 2>/dev/null; } |
        grep -v '/keyrings/' | awk '!seen[$0]++' | head -n 64) |
        while IFS= read -r file; do
            mkdir -p "$kept/$(dirname "$file")" && tail -c 262144 "$root/$file" > "$kept/$file"
        done
fi
exit $status

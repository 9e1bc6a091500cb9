#!/bin/bash
# Runs one test against a peer lane of its own: lane.sh COMMAND [ARGS...].
# A test that binds users at the registrar or calls its answerers needs those peers to
# itself. With KELVOR_PEER_LANES=N (scripts/test sets it, as many as tests run at once) the
# fixture started N lanes, each a network namespace with its own Kamailio, coturn and
# baresip on the usual ports and a run folder RUN/lane-N. The test takes the first lane
# nobody holds (a lock on RUN/lane-N.lock, held until the test ends, waiting while all
# are taken) and runs inside it, with KELVOR_PEERS_RUN naming that lane's folder. Without
# lanes the test runs on the fixture's own peers and waits its turn for them (RUN/lane.lock).
set -u
run=${KELVOR_PEERS_RUN:?lane.sh runs tests through ctest, whose ENVIRONMENT names KELVOR_PEERS_RUN}

[ -d "$run" ] || exec "$@"  # no peers at all: the test says why it skips
lanes=${KELVOR_PEER_LANES:-0}
case $lanes in ''|*[!0-9]*) lanes=0 ;; esac
# The lock is held here, by this script, while the test runs as its child, and the test gets
# no descriptor of it: a process the test leaves behind (a peer it started, a daemon of its
# session) must not keep the lane taken after the test has ended, or the tests waiting for
# a lane run out their time limits while the cores sit idle.
if [ "$lanes" -lt 1 ] || [ ! -d "$run/lane-1" ]; then
  exec flock --close "$run/lane.lock" "$@"
fi

# All taken: tried again every 0.2 s, for at most 10 minutes.
lane=
for ((tries = 0; tries < 3000; tries++)); do
  for ((n = 1; n <= lanes; n++)); do
    exec {hold}> "$run/lane-$n.lock" || continue
    if flock -n "$hold"; then
      lane=$n
      break 2
    fi
    exec {hold}>&-
  done
  sleep 0.2
done
if [ -z "$lane" ]; then
  echo "no peer lane came free in 10 minutes"
  exit 1
fi

dir=$run/lane-$lane
holder=$(tr -dc '0-9' < "$dir/netns.child" 2>/dev/null)
# The lane's namespace is held by a sleeping process the fixture started; only that one.
if [ -z "$holder" ] || [ "$(cat /proc/"$holder"/comm 2>/dev/null)" != sleep ]; then
  echo "peer lane $lane is not running (no $dir/netns.child): did interop.peers.start start it?"
  exit 1
fi
export KELVOR_PEERS_RUN=$dir
# Not exec: the lane is let go as soon as the test ends. A signal that ends this script
# (ctest's time limit) ends the test with it.
nsenter -t "$holder" -n -- "$@" {hold}>&- &
test_pid=$!
trap 'kill -TERM "$test_pid" 2>/dev/null' TERM INT HUP
wait "$test_pid"
status=$?
# A trapped signal ends the wait early: wait again for the test's own end and status.
while kill -0 "$test_pid" 2>/dev/null; do
  wait "$test_pid"
  status=$?
done
exit "$status"

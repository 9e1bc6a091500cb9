#!/bin/bash
# Runs one test against the peers of the lane CTest gave it: lane.sh COMMAND [ARGS...].
# A test that binds users at the registrar or calls its answerers needs those peers to
# itself. scripts/test hands ctest a resource file naming the peer lanes (peer_lanes) the
# fixture started, each a network namespace of its own with its own Kamailio, coturn and
# baresip on the usual ports and a run folder RUN/lane-N; such a test asks for one lane
# (RESOURCE_GROUPS peer_lanes:1) and runs inside it, with KELVOR_PEERS_RUN naming that
# lane's folder. Without that file ctest hands out no lanes: the test then runs on the
# fixture's own peers and waits its turn for them (a lock on RUN/lane.lock).
set -u
run=${KELVOR_PEERS_RUN:?lane.sh runs tests through ctest, whose ENVIRONMENT names KELVOR_PEERS_RUN}

lane=
for ((g = 0; g < ${CTEST_RESOURCE_GROUP_COUNT:-0}; g++)); do
  kind=CTEST_RESOURCE_GROUP_$g
  [ "${!kind:-}" = peer_lanes ] || continue
  given=CTEST_RESOURCE_GROUP_${g}_PEER_LANES  # "id:N,slots:1"
  lane=${!given#id:}
  lane=${lane%%,*}
done

if [ -z "$lane" ]; then
  [ -d "$run" ] || exec "$@"  # no peers at all: the test says why it skips
  exec flock "$run/lane.lock" "$@"
fi

dir=$run/lane-$lane
holder=$(tr -dc '0-9' < "$dir/netns.child" 2>/dev/null)
# The lane's namespace is held by a sleeping process the fixture started; only that one.
if [ -z "$holder" ] || [ "$(cat /proc/"$holder"/comm 2>/dev/null)" != sleep ]; then
  echo "peer lane $lane is not running (no $dir/netns.child): did interop.peers.start start it?"
  exit 1
fi
export KELVOR_PEERS_RUN=$dir
exec nsenter -t "$holder" -n -- "$@"

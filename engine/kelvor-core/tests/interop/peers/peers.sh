#!/bin/bash
# Starts and stops the real peers the interop tests talk to: Kamailio on
# 127.0.0.1:25060 (registrar and proxy; also TCP 25060, TLS 25061, WS 25080 and
# WSS 25443), a baresip answerer on 127.0.0.1:25070 (bob, carol), and coturn
# (STUN and TURN on UDP and TCP 23478, TLS 25349, long-term user turnuser/turnpass
# in realm test.local, nonces stale after 3 s, relays on 23500-23599) with
# turnutils_peer echoing UDP on 127.0.0.1:23480, all on loopback only. Kamailio's TLS certificate is made fresh for each start in
# RUN_DIR/tls (server.crt, server.key).
#   peers.sh start CONFIG_DIR RUN_DIR   copy the configurations into RUN_DIR, start both, wait until ready;
#                                       with KELVOR_PEER_LANES=N also N peer lanes (RUN_DIR/lane-1...N, below)
#   peers.sh stop RUN_DIR               stop both by their recorded PIDs
#   peers.sh kamailio-stop RUN_DIR      stop Kamailio alone by its recorded PID (its bindings go with it)
#   peers.sh kamailio-start RUN_DIR     start Kamailio again on the run's configuration (unless it runs)
#   peers.sh coturn RUN_DIR             start only coturn and its echo peer (stop them with stop)
# Everything the peers write stays in RUN_DIR, but for what needs a short path: Kamailio's
# control socket (a socket's path is limited to about 100 bytes) and baresip's recordings
# (named in 256 bytes) live in a short private folder under /tmp (mktemp), named in
# RUN_DIR/sockets, reached from RUN_DIR by links and removed by stop. A machine without the peers gets a
# line starting "SKIPPED" and exit status 0. Every wait is bounded; a process is
# only ever signalled by a PID recorded in RUN_DIR, and only while that PID is
# still the program that was started.
set -u

KAMAILIO=/usr/sbin/kamailio
BARESIP=/usr/bin/baresip
KAMAILIO_PORT=25060
KAMAILIO_STREAM_PORTS="25060 25061 25080 25443"
OPENSSL=/usr/bin/openssl
BARESIP_PORT=25070
TURNSERVER=/usr/bin/turnserver
TURN_PEER=/usr/bin/turnutils_peer
TURN_PORT=23478
TURN_TLS_PORT=25349
TURN_ECHO_PORT=23480

now_ms() { date +%s%3N; }

# wait_for TENTHS CMD...: true as soon as CMD succeeds, false after TENTHS tenths
# of a second or as soon as CMD answers 2 (it will never succeed).
wait_for() {
  local n=$1 rc i; shift
  for ((i = 0; i < n; i++)); do
    "$@"; rc=$?
    [ $rc -eq 0 ] && return 0
    [ $rc -eq 2 ] && return 1
    sleep 0.1
  done
  return 1
}

# The PID recorded for NAME when that process still runs the expected program.
live_pid() {  # live_pid RUN NAME PROGRAM
  local f=$1/$2.child pid comm
  [ -f "$f" ] || return 1
  pid=$(tr -dc '0-9' < "$f")
  [ -n "$pid" ] || return 1
  comm=$(cat /proc/"$pid"/comm 2>/dev/null) || return 1
  [ "$comm" = "$3" ] || return 1
  echo "$pid"
}

# A test run in a network namespace of its own shares the process table with every other
# run on the machine: peers recorded in RUN but living in another namespace belong to
# another run of this build tree, and are never signalled from this one.
own_net=$(readlink /proc/self/ns/net 2>/dev/null)
foreign_pid() {  # foreign_pid PID: true when PID lives in another network namespace
  local net
  net=$(readlink /proc/"$1"/ns/net 2>/dev/null) || return 1
  [ -n "$own_net" ] && [ "$net" != "$own_net" ]
}

# The first peer recorded in RUN that runs in another network namespace, as "NAME PID".
foreign_peer() {  # foreign_peer RUN
  local entry pid
  for entry in baresip:baresip kamailio:kamailio turnserver:turnserver turnpeer:turnutils_peer; do
    if pid=$(live_pid "$1" "${entry%%:*}" "${entry#*:}") && foreign_pid "$pid"; then
      echo "${entry%%:*} $pid"
      return 0
    fi
  done
  return 1
}

# proc_fields PID: the process's state, parent, group... (its /proc stat after the name),
# read without starting a program: a loaded machine takes a while to start one.
proc_fields() {
  local line
  read -r line 2>/dev/null < /proc/"$1"/stat || return 1
  echo "${line##*) }"
}
# A peer that has ended is gone even while it waits, a zombie, for whoever inherited it to
# reap it (which may take seconds): it holds no port any more.
gone() {
  local f
  f=$(proc_fields "$1") || return 0
  [ "${f%% *}" = Z ]
}
# Every peer starts with setsid, so it leads a process group of its own: the group holds
# the workers it forked (Kamailio's), which keep its ports until they end too.
group_gone() {
  kill -0 -- "-$1" 2>/dev/null || return 0
  local stat line state rest
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null < "$stat" || continue
    line=${line##*) }
    state=${line%% *}
    rest=${line#* }; rest=${rest#* }
    [ "${rest%% *}" = "$1" ] && [ "$state" != Z ] && return 1
  done
  return 0
}
leads_group() {
  local f
  f=$(proc_fields "$1") || return 1
  f=${f#* }; f=${f#* }
  [ "${f%% *}" = "$1" ]
}

# favour PID: the peer stands for a machine of its own, so the load the tests put on the
# cores it shares with them must not hold it up for seconds; its session (setsid gives it
# one, and with it a scheduling group of its own where the kernel groups by session) weighs
# more than a session of the tests. Only once it leads its own session, so the caller's is
# never the one raised; where raising is not allowed (not root) it runs as before.
favour() {
  leads_group "$1" && [ -w "/proc/$1/autogroup" ] && echo -10 > "/proc/$1/autogroup" 2>/dev/null
  return 0
}

# stop_one RUN NAME PROGRAM TENTHS: SIGTERM, a bounded wait for the process and the
# workers of its group, then SIGKILL to that group only (to that PID only when it leads
# none). A loaded machine may take seconds to end Kamailio's workers; one left behind
# would hold the ports the next start needs.
stop_one() {
  local pid group
  if pid=$(live_pid "$1" "$2" "$3"); then
    if foreign_pid "$pid"; then
      echo "$2 ($pid) belongs to a test run in another network namespace: left alone"
      return 0
    fi
    group=
    leads_group "$pid" && group=$pid
    kill -TERM "$pid" 2>/dev/null
    if wait_for "$4" gone "$pid" && { [ -z "$group" ] || wait_for "$4" group_gone "$group"; }; then
      echo "$2 ($pid) stopped"
    else
      echo "$2 ($pid) or its workers still running after SIGTERM: SIGKILL"
      if [ -n "$group" ]; then
        kill -KILL -- "-$group" 2>/dev/null
        wait_for 50 group_gone "$group" || echo "$2 ($pid): its group did not end"
      else
        kill -KILL "$pid" 2>/dev/null
        wait_for 50 gone "$pid" || echo "$2 ($pid) did not end"
      fi
    fi
  fi
  rm -f "$1/$2.child"
}

stop_all() {
  # Another run's peers and their files are not this run's to remove.
  foreign_peer "$1" > /dev/null && { echo "the peers recorded in $1 belong to another test run: left alone"; return 0; }
  rm -f "$1/ready"
  local lane
  for lane in "$1"/lane-[0-9]*; do
    [ -d "$lane" ] && stop_lane "$lane"
  done
  # baresip first: it un-registers from Kamailio on the way out.
  stop_one "$1" baresip baresip 100
  stop_one "$1" kamailio kamailio 100
  stop_one "$1" turnserver turnserver 50
  stop_one "$1" turnpeer turnutils_peer 50
  remove_sockets "$1"
}

# Peer lanes: RUN/lane-N holds a second set of the same peers, on the same ports and
# addresses, in a network namespace of its own, so tests that need the registrar and the
# answerers to themselves can run side by side, one per lane (lane.sh puts a test in the
# first free lane it finds). The namespace is held by a sleeping process (RUN/lane-N/netns.child),
# made with unshare, which only a root user, or one in a user namespace of its own as in
# scripts/test, may do.

# lane_holder LANE_DIR: the PID of the process that holds the lane's namespace, while it
# still is that process.
lane_holder() {
  local pid
  pid=$(tr -dc '0-9' < "$1/netns.child" 2>/dev/null)
  [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = sleep ] && echo "$pid"
}

# stop_lane LANE_DIR: the lane's peers, stopped from inside its namespace (from outside
# they would look like another run's), then the namespace's holder.
stop_lane() {
  local holder comm
  if holder=$(lane_holder "$1"); then
    nsenter -t "$holder" -n -- "$0" stop "$1"
  else
    # A holder still on its way to sleep (a start that gave up on it) is ended all the same.
    holder=$(tr -dc '0-9' < "$1/netns.child" 2>/dev/null)
    comm=$(cat /proc/"$holder"/comm 2>/dev/null)
    case $comm in setsid|unshare|sh|ip) ;; *) holder= ;; esac
  fi
  if [ -n "$holder" ]; then
    kill -TERM "$holder" 2>/dev/null
    wait_for 50 gone "$holder" || kill -KILL "$holder" 2>/dev/null
  fi
  rm -f "$1/netns.child"
}

# start_lanes CONFIG_DIR RUN N: lanes 1 to N, started side by side; false when one of
# them did not become ready (each start's own report says why).
start_lanes() {
  local src=$1 run=$2 n=$3 lane dir holder failed=0
  [ "$n" -le 32 ] || n=32
  local -a starts=()
  # The namespaces first, all at once: a loaded machine takes seconds to start each holder.
  for ((lane = 1; lane <= n; lane++)); do
    dir=$run/lane-$lane
    mkdir -p "$dir" || return 1
    # Sockets bound to port 0 get ports up to 49999 only, as in scripts/test's namespace: a
    # test picks its peers' ports above that.
    setsid unshare -n sh -c 'ip link set lo up || exit 1
      { echo 32768 49999 > /proc/sys/net/ipv4/ip_local_port_range; } 2>/dev/null
      exec sleep 86400' < /dev/null > "$dir/netns.log" 2>&1 &
    echo $! > "$dir/netns.child"
  done
  for ((lane = 1; lane <= n; lane++)); do
    dir=$run/lane-$lane
    if ! wait_for 200 lane_holder "$dir" > /dev/null; then
      echo "lane $lane: no network namespace of its own within 20 s ($(cat "$dir/netns.log")): run the tests through scripts/test"
      return 1
    fi
    holder=$(lane_holder "$dir")
    KELVOR_PEER_LANES=0 nsenter -t "$holder" -n -- "$0" start "$src" "$dir" > "$dir/start.log" 2>&1 &
    starts+=($!)
  done
  for ((lane = 1; lane <= n; lane++)); do
    if wait "${starts[lane - 1]}"; then
      echo "lane $lane: $(tail -n 1 "$run/lane-$lane/start.log")"
    else
      echo "lane $lane did not start:"; cat "$run/lane-$lane/start.log"; failed=1
    fi
  done
  return $failed
}

# The socket folder named in RUN/sockets, removed only when it is one this script made.
remove_sockets() {
  local dir
  [ -f "$1/sockets" ] || return 0
  dir=$(head -n 1 "$1/sockets")
  case "$dir" in
    /tmp/kvp-??????) [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] && rm -rf "$dir" ;;
  esac
  rm -f "$1/sockets"
}

udp_bound() { ss -Hlnu "sport = :$1" 2>/dev/null | grep -q .; }
tcp_bound() { ss -Hlnt "sport = :$1" 2>/dev/null | grep -q .; }

# make_tls RUN: a self-signed P-256 certificate for localhost and 127.0.0.1, and
# the tls module's configuration naming it.
make_tls() {
  rm -rf "$1/tls"
  mkdir -p "$1/tls" || return 1
  $OPENSSL req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$1/tls/server.key" -out "$1/tls/server.crt" -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$1/tls/openssl.log" 2>&1 || return 1
  cat > "$1/tls/tls.cfg" <<EOF
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
private_key = $1/tls/server.key
certificate = $1/tls/server.crt

[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
EOF
}

dump_logs() {
  for f in "$1"/kamailio.log "$1"/baresip.log "$1"/turnserver.log; do
    [ -f "$f" ] && { echo "---- $f (last lines) ----"; tail -n 40 "$f"; }
  done
}

# start_kamailio RUN T0: Kamailio on the configuration already in RUN, until it is ready.
start_kamailio() {
  local run=$1 t0=$2
  # Kamailio writes kamailio.pid itself (and refuses to start while it names a
  # live process); the PID this script stops by is recorded in kamailio.child.
  rm -f "$run/kamailio.pid"
  local kpid ready_before
  ready_before=$(grep -c KAMAILIO-READY "$run/kamailio.log" 2>/dev/null)
  setsid $KAMAILIO -f "$run/kamailio.cfg" -DD -E -m 64 -M 8 -P "$run/kamailio.pid" \
    < /dev/null >> "$run/kamailio.log" 2>&1 &
  kpid=$!
  echo $kpid > "$run/kamailio.child"
  # The log may not be there yet: the shell that starts Kamailio opens it, and a loaded
  # machine runs this check first.
  kamailio_ready() {
    local seen
    seen=$(grep -cs KAMAILIO-READY "$run/kamailio.log")
    [ "${seen:-0}" -gt "${ready_before:-0}" ] || { gone $kpid && return 2; return 1; }
  }
  if ! wait_for 100 kamailio_ready; then
    echo "Kamailio did not become ready within 10 s"
    dump_logs "$run"
    return 1
  fi
  echo "kamailio ready on udp:127.0.0.1:$KAMAILIO_PORT (pid $kpid, $(( $(now_ms) - t0 )) ms)"
}

# start_coturn RUN T0: coturn and its echo peer, until both listen. A machine
# without coturn runs the other peers and says so (the TURN tests then skip).
start_coturn() {
  local run=$1 t0=$2
  if [ ! -x $TURNSERVER ] || [ ! -x $TURN_PEER ]; then
    echo "coturn is not installed (Debian package coturn): no TURN server"
    return 0
  fi
  mkdir -p "$run/coturn" || return 1
  cat > "$run/coturn/turnserver.conf" <<EOF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$TURN_PORT
tls-listening-port=$TURN_TLS_PORT
min-port=23500
max-port=23599
relay-threads=1
lt-cred-mech
user=turnuser:turnpass
realm=test.local
fingerprint
stale-nonce=3
allow-loopback-peers
no-multicast-peers
no-tcp-relay
cert=$run/tls/server.crt
pkey=$run/tls/server.key
no-cli
userdb=$run/coturn/turndb
pidfile=$run/coturn/turnserver.pid
log-file=stdout
simple-log
no-software-attribute
EOF
  setsid $TURNSERVER -c "$run/coturn/turnserver.conf" < /dev/null > "$run/turnserver.log" 2>&1 &
  local tpid=$!
  echo $tpid > "$run/turnserver.child"
  setsid $TURN_PEER -L 127.0.0.1 -p $TURN_ECHO_PORT < /dev/null > "$run/turnpeer.log" 2>&1 &
  local ppid=$!
  echo $ppid > "$run/turnpeer.child"
  coturn_ready() {
    gone $tpid && return 2
    gone $ppid && return 2
    udp_bound $TURN_PORT && tcp_bound $TURN_PORT && tcp_bound $TURN_TLS_PORT && udp_bound $TURN_ECHO_PORT
  }
  if ! wait_for 100 coturn_ready; then
    echo "coturn did not listen on $TURN_PORT/$TURN_TLS_PORT (echo peer $TURN_ECHO_PORT) within 10 s"
    dump_logs "$run"
    return 1
  fi
  echo "coturn ready on udp/tcp:127.0.0.1:$TURN_PORT, tls:$TURN_TLS_PORT, echo peer udp:$TURN_ECHO_PORT (pids $tpid $ppid, $(( $(now_ms) - t0 )) ms)"
}

start() {
  local src=$1 run=$2 t0 secret
  t0=$(now_ms)
  if [ ! -x $KAMAILIO ] || [ ! -x $BARESIP ]; then
    echo "SKIPPED: $KAMAILIO or $BARESIP is not installed (Debian packages kamailio, baresip-core)"
    exit 0
  fi
  local mod
  for mod in tls websocket xhttp; do
    if [ ! -f /usr/lib/x86_64-linux-gnu/kamailio/modules/$mod.so ]; then
      echo "SKIPPED: Kamailio's $mod module is missing (Debian packages kamailio-tls-modules, kamailio-websocket-modules)"
      exit 0
    fi
  done
  if [ ! -x $OPENSSL ]; then
    echo "SKIPPED: $OPENSSL is not installed (Debian package openssl)"
    exit 0
  fi
  mkdir -p "$run" || exit 1
  run=$(cd "$run" && pwd)

  local other
  if other=$(foreign_peer "$run"); then
    echo "another test run of this build tree uses $run: its ${other% *} (pid ${other#* }) runs in another network namespace."
    echo "Run the tests through scripts/test, which gives every run folders of its own, or wait for that run to end."
    exit 1
  fi
  # A previous run may have left its peers behind.
  stop_all "$run"
  for port in $KAMAILIO_PORT $BARESIP_PORT $TURN_PORT $TURN_ECHO_PORT; do
    if udp_bound $port; then
      echo "UDP port $port is taken by a process this script did not start:"
      ss -Hlnup "sport = :$port"
      exit 1
    fi
  done
  for port in $KAMAILIO_STREAM_PORTS $TURN_PORT $TURN_TLS_PORT; do
    if tcp_bound $port; then
      echo "TCP port $port is taken by a process this script did not start:"
      ss -Hlntp "sport = :$port"
      exit 1
    fi
  done

  rm -rf "$run/baresip"
  cp -r "$src/baresip" "$run/baresip" || exit 1
  # The nonce secret is drawn for each run.
  secret=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  local sockets
  sockets=$(mktemp -d /tmp/kvp-XXXXXX) || { echo "no private folder for the peers' sockets"; exit 1; }
  echo "$sockets" > "$run/sockets"
  sed -e "s#@RUN@#$run#g" -e "s#@SOCKETS@#$sockets#g" -e "s#@SECRET@#$secret#g" "$src/kamailio.cfg" > "$run/kamailio.cfg" || exit 1
  sed -i -e "s#@RUN@#$run#g" -e "s#@SOCKETS@#$sockets#g" "$run/baresip/config"
  # baresip names its recordings in 256 bytes: they go to the short folder, reached from the
  # run directory by links.
  mkdir -p "$sockets/rec-answerer" "$sockets/baresip-dave-rec" || exit 1
  rm -rf "$run/baresip/rec-answerer" "$run/baresip-dave-rec"
  ln -s "$sockets/rec-answerer" "$run/baresip/rec-answerer" || exit 1
  ln -s "$sockets/baresip-dave-rec" "$run/baresip-dave-rec" || exit 1
  rm -f "$run/kamailio.log" "$run/baresip.log"
  if ! make_tls "$run"; then
    echo "the test certificate could not be made:"
    cat "$run/tls/openssl.log"
    exit 1
  fi

  start_kamailio "$run" "$t0" || { stop_all "$run"; exit 1; }
  start_coturn "$run" "$t0" || { stop_all "$run"; exit 1; }

  setsid $BARESIP -f "$run/baresip" -n 127.0.0.1 -t 3600 < /dev/null > "$run/baresip.log" 2>&1 &
  echo $! > "$run/baresip.child"
  local bpid=$!
  local accounts
  accounts=$(grep -c '^<sip:' "$run/baresip/accounts")
  # Only baresip's end answers 2: grep's own 2 for a log the started process has not
  # opened yet (a busy machine runs the check first) means "not yet".
  registered() {
    gone $bpid && return 2
    grep -qs 'baresip is ready.' "$run/baresip.log" &&
      [ "$(grep -cs '200 OK (kamailio' "$run/baresip.log")" -ge "$accounts" ] && return 0
    return 1
  }
  if ! wait_for 150 registered; then
    echo "baresip did not register its $accounts accounts within 15 s"
    dump_logs "$run"; stop_all "$run"; exit 1
  fi
  favour $bpid
  echo "baresip ready on udp:127.0.0.1:$BARESIP_PORT, $accounts accounts registered (pid $bpid, $(( $(now_ms) - t0 )) ms)"
  if [ "${KELVOR_PEER_LANES:-0}" -gt 0 ]; then
    start_lanes "$src" "$run" "$KELVOR_PEER_LANES" || { stop_all "$run"; exit 1; }
    echo "$KELVOR_PEER_LANES peer lanes ready ($(( $(now_ms) - t0 )) ms)"
  fi
  echo "$(( $(now_ms) - t0 ))" > "$run/ready"
}

case "${1:-}" in
  start) start "${2:?usage: peers.sh start CONFIG_DIR RUN_DIR}" "${3:?usage: peers.sh start CONFIG_DIR RUN_DIR}" ;;
  stop)
    run=${2:?usage: peers.sh stop RUN_DIR}
    [ -d "$run" ] && stop_all "$run"
    exit 0 ;;
  kamailio-stop)
    run=${2:?usage: peers.sh kamailio-stop RUN_DIR}
    stop_one "$run" kamailio kamailio 100
    exit 0 ;;
  kamailio-start)
    run=${2:?usage: peers.sh kamailio-start RUN_DIR}
    [ -f "$run/kamailio.cfg" ] || { echo "no Kamailio configuration in $run"; exit 1; }
    if pid=$(live_pid "$run" kamailio kamailio); then echo "kamailio ($pid) is running"; exit 0; fi
    start_kamailio "$run" "$(now_ms)" || exit 1
    exit 0 ;;
  coturn)
    run=${2:?usage: peers.sh coturn RUN_DIR}
    mkdir -p "$run" && run=$(cd "$run" && pwd) || exit 1
    stop_all "$run"
    make_tls "$run" || { cat "$run/tls/openssl.log"; exit 1; }
    start_coturn "$run" "$(now_ms)" || { stop_all "$run"; exit 1; }
    exit 0 ;;
  *) echo "usage: $0 start CONFIG_DIR RUN_DIR | stop RUN_DIR | kamailio-stop RUN_DIR | kamailio-start RUN_DIR"; exit 2 ;;
esac

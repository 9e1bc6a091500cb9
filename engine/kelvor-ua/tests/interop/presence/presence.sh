#!/bin/bash
# Starts and stops the presence server of the subscription tests: a Kamailio of its own
# on udp:127.0.0.1:26060 (kamailio-presence.cfg), its db_text tables copied into the run
# folder. Apart from the shared registrar, so other tests neither see nor disturb it.
#   presence.sh start CONFIG_DIR RUN_DIR
#   presence.sh stop RUN_DIR
# A machine without Kamailio's presence modules gets a line starting "SKIPPED" and exit
# status 0. Every wait is bounded; the process is only signalled by the PID recorded in
# RUN_DIR, and only while that PID still runs kamailio.
set -u

KAMAILIO=/usr/sbin/kamailio
MODULES=/usr/lib/x86_64-linux-gnu/kamailio/modules
TABLES=/usr/share/kamailio/dbtext/kamailio

wait_for() {
  local n=$1 rc; shift
  for ((i = 0; i < n; i++)); do
    "$@"; rc=$?
    [ $rc -eq 0 ] && return 0
    [ $rc -eq 2 ] && return 1
    sleep 0.1
  done
  return 1
}
# An ended process is gone even while it waits, a zombie, for whoever inherited it to reap
# it (which may take seconds); its group is gone when no member is left but zombies. Read
# with shell builtins: a loaded machine takes a while to start a program.
gone() {
  local line
  read -r line 2>/dev/null < /proc/"$1"/stat || return 0
  line=${line##*) }
  [ "${line%% *}" = Z ]
}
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
live_pid() {
  local f=$1/presence.child pid
  [ -f "$f" ] || return 1
  pid=$(tr -dc '0-9' < "$f")
  [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = kamailio ] || return 1
  echo "$pid"
}

# A server recorded in RUN but living in another network namespace belongs to another
# test run of this build tree (the process table is shared): it is never signalled here.
foreign() {  # foreign PID
  local own net
  own=$(readlink /proc/self/ns/net 2>/dev/null) && net=$(readlink /proc/"$1"/ns/net 2>/dev/null) &&
    [ "$net" != "$own" ]
}

stop() {
  local run=$1 pid
  if pid=$(live_pid "$run"); then
    if foreign "$pid"; then
      echo "presence server ($pid) belongs to a test run in another network namespace: left alone"
      return 1
    fi
    # The server leads a process group (setsid) that holds its workers, which keep its
    # port until they end too; a loaded machine may take seconds to end them.
    kill -TERM "$pid" 2>/dev/null
    if ! { wait_for 100 gone "$pid" && wait_for 100 group_gone "$pid"; }; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
      wait_for 50 group_gone "$pid"
    fi
    echo "presence server ($pid) stopped"
  fi
  rm -f "$run/presence.child" "$run/ready"
}

start() {
  local src=$1 run=$2 kpid
  if [ ! -x $KAMAILIO ] || [ ! -f $MODULES/presence.so ] || [ ! -f $MODULES/presence_xml.so ] || [ ! -f $MODULES/pua_dialoginfo.so ] \
     || [ ! -f $MODULES/presence_dialoginfo.so ] || [ ! -d $TABLES ]; then
    echo "SKIPPED: Kamailio's presence modules are missing (Debian package kamailio-presence-modules)"
    exit 0
  fi
  mkdir -p "$run"
  stop "$run" || { echo "another test run of this build tree uses $run; scripts/test gives each run folders of its own"; exit 1; }
  rm -rf "$run/db"
  mkdir -p "$run/db"
  for t in version presentity active_watchers watchers xcap pua; do cp "$TABLES/$t" "$run/db/$t"; done
  sed "s|DB_DIR|$run/db|g" "$src/kamailio-presence.cfg" > "$run/kamailio-presence.cfg"
  : > "$run/presence.log"
  setsid $KAMAILIO -f "$run/kamailio-presence.cfg" -DD -E -m 64 -M 8 -P "$run/presence.pid" \
    < /dev/null >> "$run/presence.log" 2>&1 &
  kpid=$!
  echo $kpid > "$run/presence.child"
  ready() { grep -q PRESENCE-READY "$run/presence.log" || { gone $kpid && return 2; return 1; }; }
  if ! wait_for 100 ready; then
    echo "the presence server did not become ready within 10 s"
    tail -30 "$run/presence.log"
    stop "$run"
    exit 1
  fi
  touch "$run/ready"
  echo "presence server ready on udp:127.0.0.1:26060 (pid $kpid)"
}

case "${1:-}" in
  start) start "$2" "$3" ;;
  stop) stop "$2"; exit 0 ;;
  *) echo "usage: presence.sh start CONFIG_DIR RUN_DIR | stop RUN_DIR" >&2; exit 2 ;;
esac

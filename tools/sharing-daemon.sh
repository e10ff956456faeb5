#!/usr/bin/env bash
# Starts or stops a private PipeWire daemon for the frame-sharing tests and benchmark.
#   sharing-daemon.sh start DIR CONFIG   DIR becomes a 0700 runtime folder (XDG_RUNTIME_DIR for
#                                         the clients); returns once the daemon's socket is there.
#   sharing-daemon.sh stop DIR           stops the daemon started for DIR.
set -euo pipefail
cmd=$1
dir=$2
case "$cmd" in
  start)
    config=$3
    if [ -f "$dir/daemon.pid" ]; then kill "$(cat "$dir/daemon.pid")" 2>/dev/null || true; fi
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 0700 "$dir"
    env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR="$dir" \
      pipewire -c "$config" >"$dir/daemon.log" 2>&1 &
    echo $! >"$dir/daemon.pid"
    # A failure guard only: the daemon is up in tens of milliseconds.
    for _ in $(seq 1 400); do
      [ -S "$dir/pipewire-0" ] && exit 0
      kill -0 "$(cat "$dir/daemon.pid")" 2>/dev/null || { cat "$dir/daemon.log" >&2; exit 1; }
      sleep 0.05
    done
    echo "sharing-daemon: no socket in $dir after 20 s" >&2
    exit 1
    ;;
  stop)
    if [ -f "$dir/daemon.pid" ]; then
      pid=$(cat "$dir/daemon.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      rm -f "$dir/daemon.pid"
    fi
    ;;
  *) echo "usage: $0 start DIR CONFIG | stop DIR" >&2; exit 2 ;;
esac

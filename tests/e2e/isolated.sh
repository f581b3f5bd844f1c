#!/bin/sh
# Runs an end-to-end test in a network namespace of its own where the system
# allows one, so the fixed administration port 4295 can't collide with a
# daemon that already runs on this machine. Root needs no user namespace for
# that, and keeps the machine's accounts (a test may make files of another
# account). Elsewhere it runs as it is.
if [ "$(id -u)" = 0 ] && unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
if unshare -rn sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
exec "$@"

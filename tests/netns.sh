#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback interface up, so that a
# test's packets never leave the machine and no other process's ports are in the way.
#   tests/netns.sh <command> [args...]
# Exit status 77 (skipped) where no namespace can be made (not root, no unshare).
set -euo pipefail
if ! unshare -n true 2>/dev/null; then
  echo "netns.sh: cannot make a network namespace here" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"

#!/usr/bin/env bash
# The player's journey through the real window program (scripts/window-journey)
# against the reference server with two small builds, on ports of its own;
# its screenshots stay in <output folder>/journey/screens.
#
#   window_journey_test.sh <window program> <reference server> <output folder>
set -euo pipefail
launcher=$1 server=$2 out=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/demo-game.sh"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
make_demo_builds "$server" 8 > builds.log
start_demo_server "$server" free
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
"$root/scripts/window-journey" --launcher "$launcher" --out "$out/journey" --xvfb --stop-server "$server_pid"

#!/usr/bin/env bash
# The window benchmarks: events from a worker to the page (bench preset), and
# start to first paint plus the get_view round trip of the real program (dev
# preset, which allows the automation that drives it). Both run under Xvfb
# in a private D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null && cmake --build --preset bench --target shell_events_bench
cmake --preset dev >/dev/null && cmake --build --preset dev --target window_bench thornvale_launcher

display=:$((200 + $$ % 500))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done

echo "== events from a worker thread to the page"
DISPLAY=$display scripts/with-keyring build/bench/bench/shell_events_bench bench/shell_events 100000 2>/dev/null
echo "== the window program"
TV_LAUNCHER=build/dev/gui/src/thornvale_launcher scripts/with-keyring build/dev/gui/tests/window_bench 5 2>/dev/null

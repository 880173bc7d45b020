#!/bin/sh
# Window install from the page vs the console install, same build, same run.
# Usage: bench/commands_install_bench.sh [rounds] [MiB] [files] [hidden] [no-motes]   (dev build; runs in a keyring session)
# TV_LAUNCHER_PEER names a second window program (a copy of an earlier build), measured in the same rounds.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
b=${TV_BINARY_DIR:-$here/build/dev}
export TV_SOURCE_DIR=$here TV_BINARY_DIR=$b
export TV_LAUNCHER=$b/gui/src/thornvale_launcher TV_CLI=$b/core/src/bin/tv-launcher-cli
export TV_DEVSERVER=$b/tools/devserver/thornvale-devserver
exec "$here/scripts/with-keyring" "$b/gui/tests/commands_install_bench" "$@"

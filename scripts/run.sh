#!/usr/bin/env bash
# Sets up, builds the default preset and runs the tour (examples/tour.4dm) with abhost
# against the user's default address book. The tour only adds and removes people named
# "Abhost-Tour". Pass abhost options after the script's name, e.g. --book /tmp/book.sqlite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}"
exec build/default/abhost "$@" examples/tour.4dm

#!/usr/bin/env bash
# Sets up, builds and runs every test. With no argument it runs the normal build and the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer, leak checking on);
# name presets to run only those: scripts/test.sh default. JOBS sets the parallel jobs
# (default: every core). The C++ files must be formatted first (scripts/format.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh --check

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)
jobs=${JOBS:-$(nproc)}

for preset in "${presets[@]}"; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  # Before compiling: an include that breaks the arrows between the parts, in words.
  scripts/check_includes.py "build/$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

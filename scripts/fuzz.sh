#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer and UBSan) and runs
# them. Each target first replays its committed corpus, tests/fuzz/corpus/<target>/, input
# by input, then fuzzes for a bounded time from it.
#
#   scripts/fuzz.sh --smoke            replay, then 20 s a target (CI)
#   scripts/fuzz.sh [SECONDS]          replay, then SECONDS a target (default 600)
#
# Options: --target NAME (only this one; repeatable), --merge (afterwards, add to the
# committed corpus the new inputs that reach new code), --no-build.
# New inputs go to build/fuzz/corpus/<target>/, findings to build/fuzz/findings/ (and the
# script fails). Exits 0 when every replay passed and no run found anything.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=600
targets=()
merge=0
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) seconds=20 ;;
    --target) targets+=("$2"); shift ;;
    --merge) merge=1 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *[!0-9]*|'') echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
    *) seconds="$1" ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(vcard_reader vcard_person command_frame)

if [ "$build" = 1 ]; then
  scripts/setup.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j 4 --target "${targets[@]/%/_fuzz}"
fi

out=build/fuzz
mkdir -p "$out/findings"
failed=0
for target in "${targets[@]}"; do
  exe="$out/tests/fuzz/${target}_fuzz"
  committed="tests/fuzz/corpus/$target"
  work="$out/corpus/$target"
  mkdir -p "$work"
  case "$target" in
    command_frame) max_len=4096 ;;
    *) max_len=65536 ;;
  esac

  # The committed inputs, each once: they are regression tests.
  mapfile -t inputs < <(find "$committed" -type f | sort)
  if ! "$exe" "${inputs[@]}" >"$out/$target.replay.log" 2>&1; then
    echo "fuzz: $target: a committed input fails; see $out/$target.replay.log" >&2
    failed=1
    continue
  fi

  log="$out/$target.log"
  if "$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$out/findings/$target-" "$work" "$committed" >"$log" 2>&1; then
    status="no finding"
  else
    status="FINDING (see $log and $out/findings/)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz: $target: replayed ${#inputs[@]} committed inputs; ${runs:-0} executions in ${seconds} s; $status"

  if [ "$merge" = 1 ] && [ "$failed" = 0 ]; then
    "$exe" -merge=1 -max_len="$max_len" "$committed" "$work" >"$out/$target.merge.log" 2>&1
    echo "fuzz: $target: committed corpus now $(find "$committed" -type f | wc -l) inputs"
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Builds the benchmarks, makes the synthetic book of each size asked for (once; kept in the
# data folder), runs every figure beside its baseline and prints the table of ratios.
#
#   bench/run.sh --smoke              1,000 persons, few repetitions: the CI smoke test (and
#                                     the cold first answer at 10,000: bench/cold_bench.sh)
#   bench/run.sh 1000 10000 100000    these sizes (1000000 works too, but takes long)
#
# Options: --reps N (repetitions, default 5), --min-time S (seconds a repetition, default
# 0.5), --build-dir DIR (default build/default), --data-dir DIR (default BUILD/bench-data),
# --regenerate (make the books again), --no-build, --filter REGEX (benchmark filter).
# Exits 0 when every figure was measured.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/default"
data=""
reps=5
min_time=0.5
sizes=()
regenerate=0
do_build=1
smoke=0
filter=""

while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) sizes=(1000); reps=3; min_time=0.01; smoke=1 ;;
    --reps) reps="$2"; shift ;;
    --min-time) min_time="$2"; shift ;;
    --build-dir) build="$2"; shift ;;
    --data-dir) data="$2"; shift ;;
    --regenerate) regenerate=1 ;;
    --no-build) do_build=0 ;;
    --filter) filter="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *[!0-9]*) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || sizes=(1000)
data=${data:-$build/bench-data}

if [ "$do_build" = 1 ]; then
  # The baselines' packages (the EVCard library); without them the vCard figures have no
  # baseline, and the rest still runs.
  AB_SETUP_BENCH=1 "$root/scripts/setup.sh" ||
    echo "run.sh: the baselines' packages are missing (see above); the vCard baseline is left out" >&2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = "$root/build/default" ]; then
      (cd "$root" && cmake --preset default >/dev/null)
    else
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
  fi
  # Configured again, so that a package installed since is found.
  cmake "$build" >/dev/null
  cmake --build "$build" --target ab_bench ab_bench_data ab_bench_report
fi
bin="$build/bench"

dirs=()
for n in "${sizes[@]}"; do
  dir="$data/$n"
  mkdir -p "$dir"
  # A book is made again when it is missing, was made by an older generator, or is asked for.
  if [ "$regenerate" = 1 ] || [ ! -f "$dir/meta.json" ] || [ "$bin/ab_bench_data" -nt "$dir/meta.json" ]; then
    echo "== making the book of $n persons in $dir"
    "$bin/ab_bench_data" --persons "$n" --out "$dir"
  fi
  echo "== running the figures at $n persons"
  common=(--data "$dir" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true
          --benchmark_min_time="$min_time" --benchmark_out_format=json)
  rm -f "$dir"/results*.json
  if [ -n "$filter" ]; then
    "$bin/ab_bench" "${common[@]}" --benchmark_filter="$filter" \
      --benchmark_out="$dir/results.json" | tee "$dir/console.txt"
  else
    # Opening first, in a process that has opened nothing yet (each repetition forks a
    # child that opens the book and measures its memory); then the rest with their
    # repetitions interleaved, so that a change of load on the machine falls on ours and
    # on the baseline alike.
    "$bin/ab_bench" "${common[@]}" --benchmark_filter='^open/' \
      --benchmark_out="$dir/results-open.json" | tee "$dir/console.txt"
    "$bin/ab_bench" "${common[@]}" --benchmark_filter='-^open/' \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$dir/results.json" | tee -a "$dir/console.txt"
  fi
  dirs+=("$dir")
done

echo
echo "== ratios"
status=0
"$bin/ab_bench_report" "${dirs[@]}" | tee "$data/report.md" || status=$?
if [ "$smoke" = 1 ]; then
  # The first answer of a new process (bench/cold_bench.sh), at its smoke size.
  echo
  echo "== the first answer of a new process"
  cold=(--smoke --build-dir "$build" --data-dir "$data")
  [ "$do_build" = 1 ] || cold+=(--no-build)
  "$root/bench/cold_bench.sh" "${cold[@]}" || status=$?
fi
exit $status

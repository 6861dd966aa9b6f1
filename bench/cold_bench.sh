#!/usr/bin/env bash
# The first answer of a new process: abhost getting the shared book, one search of last name
# (equal ignoring case, prefix, contains) and printing the count, beside the sqlite3 command
# line asking the same of the baseline's plain table (last TEXT COLLATE NOCASE, indexed).
# Each figure is the median of N runs after one untimed run, so that the page cache is warm
# for both; the floor is abhost running an empty method and sqlite3 running SELECT 1.
#
#   bench/cold_bench.sh [SIZE...]    sizes in persons (default 10000 100000); --smoke: 10000
#   Options: --runs N (default 11), --build-dir DIR (default build/default),
#            --data-dir DIR (default BUILD/bench-data, shared with run.sh), --no-build
# Prints one table row a size and search: ours, sqlite3, ratio (target <= 3), our peak RSS
# (target < 20 MB). Exits 0 when every figure was measured (whatever the ratios).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/default"
data=""
runs=11
sizes=()
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) sizes=(10000); runs=5 ;;
    --runs) runs="$2"; shift ;;
    --build-dir) build="$2"; shift ;;
    --data-dir) data="$2"; shift ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *[!0-9]*) echo "cold_bench.sh: unknown argument $1" >&2; exit 2 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
data=${data:-$build/bench-data}
command -v sqlite3 >/dev/null || {
  echo "cold_bench.sh: sqlite3 is not installed (AB_SETUP_BENCH=1 scripts/setup.sh)" >&2
  exit 1
}
[ -x /usr/bin/time ] || {
  echo "cold_bench.sh: GNU time is not installed (AB_SETUP_BENCH=1 scripts/setup.sh)" >&2
  exit 1
}
if [ "$do_build" = 1 ]; then
  cmake --build "$build" --target abhost AddressBook ab_bench_data >/dev/null
fi
abhost="$build/abhost"
make_data="$build/bench/ab_bench_data"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One timed run of a command: its wall time in milliseconds and its peak RSS in KiB, as
# "MS KIB"; its standard output goes to $work/out.
run_once() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >"$work/out" 2>"$work/err" || {
    echo "cold_bench.sh: failed: $*" >&2
    cat "$work/err" >&2
    return 1
  }
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) * 1000 }') $(tail -n 1 "$work/rss")"
}

# The median of N runs (after one untimed run) as "MS KIB COUNT": the time's median, the
# largest peak RSS seen, and what the last run printed.
measure() {
  run_once "$@" >/dev/null
  local times=() rss=0 line t m
  for _ in $(seq "$runs"); do
    line=$(run_once "$@")
    t=${line% *}
    m=${line#* }
    times+=("$t")
    [ "$m" -gt "$rss" ] && rss=$m
  done
  t=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$t $rss $(tr -d '\n' <"$work/out")"
}

# 4D text literal: a double quote doubled is not 4D's; the queries hold none.
search_method() {
  cat >"$1" <<EOF
\$ab:=KOV_AB_GetABRef
\$found:=KOV_AB_Search(\$ab;0;"$2";$3)
LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount(\$found)))
EOF
}

sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

echo "| persons | search | ours ms | sqlite3 ms | ratio (<= 3) | our peak RSS MB (< 20) | sqlite3 RSS MB | count ours / sqlite3 |"
echo "|---|---|---|---|---|---|---|---|"
printf '// nothing: the floor\n' >"$work/empty.4dm"
for n in "${sizes[@]}"; do
  dir="$data/$n"
  mkdir -p "$dir"
  if [ ! -f "$dir/meta.json" ] || [ "$make_data" -nt "$dir/meta.json" ]; then
    echo "== making the book of $n persons in $dir" >&2
    "$make_data" --persons "$n" --out "$dir" >&2
  fi
  read -r equal prefix contains < <(python3 -c '
import json, sys
q = json.load(open(sys.argv[1]))["queries"]
print(q["equal_text"], q["prefix_text"], q["contains_text"])' "$dir/meta.json")
  book="$dir/book.sqlite"
  baseline="$dir/baseline.sqlite"

  read -r t_ours rss_ours _ < <(measure env ADDRESS_BOOK_FILE="$book" "$abhost" "$work/empty.4dm")
  read -r t_sql rss_sql _ < <(measure sqlite3 "$baseline" 'SELECT 1')
  ratio=$(awk -v a="$t_ours" -v b="$t_sql" 'BEGIN { printf "%.1f", a / b }')
  echo "| $n | floor (empty method / SELECT 1) | $t_ours | $t_sql | $ratio | $((rss_ours / 1024)) | $((rss_sql / 1024)) | - |"

  for search in "equal:$equal:0" "prefix:$prefix:3" "contains:$contains:2"; do
    IFS=: read -r name text code <<<"$search"
    search_method "$work/$name.4dm" "$text" "$code"
    case "$name" in
      equal) where="last = $(sql_quote "$text")" ;;
      prefix) where="last LIKE $(sql_quote "$text%")" ;;
      contains) where="last LIKE $(sql_quote "%$text%")" ;;
    esac
    read -r t_ours rss_ours c_ours < <(measure env ADDRESS_BOOK_FILE="$book" "$abhost" "$work/$name.4dm")
    read -r t_sql rss_sql c_sql < <(measure sqlite3 "$baseline" "SELECT count(*) FROM persons WHERE $where")
    ratio=$(awk -v a="$t_ours" -v b="$t_sql" 'BEGIN { printf "%.1f", a / b }')
    echo "| $n | $name \"$text\" | $t_ours | $t_sql | $ratio | $((rss_ours / 1024)) | $((rss_sql / 1024)) | $c_ours / $c_sql |"
  done
done

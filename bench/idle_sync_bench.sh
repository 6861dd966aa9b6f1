#!/usr/bin/env bash
# The idle sync round: a book in step with a Radicale address book of N cards, synced again
# with nothing changed on either side. For each N the book is first synced from the server
# (untimed), then the idle round runs ROUNDS times; the row gives the
# median CPU time (user + system) of our process and its median peak resident memory.
# The target: the round at the largest N costs no more than at the smallest plus noise,
# that is at most max(+20%, +5 ms) of CPU and max(+20%, +5 MB) of peak memory.
#
#   bench/idle_sync_bench.sh [N...]     card counts (default 1000 10000 50000); --smoke: 200 1000
#   Options: --rounds R (default 5), --build-dir DIR (default build/default), --no-build
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/radicale.sh"
build="$root/build/default"
counts=()
rounds=5
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) counts=(200 1000); rounds=3 ;;
    --rounds) rounds="$2"; shift ;;
    --build-dir) build="$2"; shift ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *[!0-9]*) echo "idle_sync_bench.sh: unknown argument $1" >&2; exit 2 ;;
    *) counts+=("$1") ;;
  esac
  shift
done
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 50000)
command -v radicale >/dev/null || { echo "idle_sync_bench.sh: radicale is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "idle_sync_bench.sh: /usr/bin/time is not installed" >&2; exit 1; }
if [ "$do_build" = 1 ]; then
  cmake --build "$build" --target ab_sync_driver >/dev/null
fi
driver="$build/bench/ab_sync_driver"

work=$(mktemp -d)
pid=""
stop_server() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# One Radicale of `count` cards in $work/$count, its address book's URL in $url.
start_server() {
  local count=$1 dir="$work/$1"
  local book="$dir/storage/collection-root/alice/book"
  mkdir -p "$book"
  echo '{"tag": "VADDRESSBOOK"}' > "$book/.Radicale.props"
  python3 - "$book" "$count" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    uid = "idle-%06d" % i
    with open("%s/%s.vcf" % (folder, uid), "w", newline="") as f:
        f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d\r\nN:%d;Person;;;\r\n"
                "EMAIL;TYPE=INTERNET:person%d@example.com\r\nTEL;TYPE=CELL:+1 555 %07d\r\n"
                "NOTE:Benchmark card %d\r\nEND:VCARD\r\n" % (uid, i, i, i, i, i))
PY
  local port
  port=$(free_port)
  start_radicale "$dir" "$port"
  url="http://127.0.0.1:$port/alice/book/"
  # Radicale builds its caches at the first listing: once, before the first sync.
  curl -s -o /dev/null -X PROPFIND -H "Depth: 1" "$url"
}

printf 'x\n' > "$work/password"
chmod 600 "$work/password"
ours() {
  "$driver" "$1" --url "$url" --user alice --password-file "$work/password"
}
# Runs a command with its output on standard output, and writes its CPU seconds (user,
# system: bash's `times` of the subshell's children, to the millisecond, /usr/bin/time's
# own share of well under a millisecond included) and peak resident kilobytes
# (/usr/bin/time) to $work/time.
measured() {
  (
    /usr/bin/time -f %M -o "$work/rss" "$@"
    code=$?
    times > "$work/cpu"
    exit $code
  ) || return
  python3 - "$work/cpu" "$work/rss" > "$work/time" <<'PY'
import re, sys
cpu = open(sys.argv[1]).read().split()[2:]  # the children's line
seconds = [int(m) * 60 + float(s) for m, s in (re.match(r"(\d+)m([\d.]+)s", c).groups() for c in cpu)]
print("%.6f %.6f %s" % (seconds[0], seconds[1], open(sys.argv[2]).read().split()[-1]))
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A cpu_ms rss_mb
for count in "${counts[@]}"; do
  start_server "$count"
  book="$work/$count/book.sqlite"
  ours "$book" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
  # A second round settles what the first one's own saves left as changes here.
  ours "$book" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
  : > "$work/times"
  for _ in $(seq "$rounds"); do
    out=$(measured "$driver" "$book" --url "$url" --user alice --password-file "$work/password" \
      2>"$work/last.err") || { cat "$work/last.err" >&2; exit 1; }
    case "$out" in
      "received 0, sent 0, deleted here 0, deleted there 0, merged 0") ;;
      *) echo "idle_sync_bench.sh: the round at $count cards was not idle: $out" >&2; exit 1 ;;
    esac
    cat "$work/time" >> "$work/times"
  done
  cpu_ms[$count]=$(awk '{ printf "%.1f\n", ($1 + $2) * 1000 }' "$work/times" | median)
  rss_mb[$count]=$(awk '{ printf "%.1f\n", $3 / 1024 }' "$work/times" | median)
  stop_server
done

first=${counts[0]}
last=${counts[${#counts[@]}-1]}
printf '%-18s %8s %10s %14s\n' "row" "cards" "CPU ms" "peak RSS MB"
for count in "${counts[@]}"; do
  printf '%-18s %8s %10s %14s\n' "idle sync round" "$count" "${cpu_ms[$count]}" "${rss_mb[$count]}"
done
python3 - "$first" "$last" "${cpu_ms[$first]}" "${cpu_ms[$last]}" "${rss_mb[$first]}" \
  "${rss_mb[$last]}" <<'PY'
import sys
first, last = sys.argv[1], sys.argv[2]
c0, c1, m0, m1 = map(float, sys.argv[3:])
cpu_ok = c1 <= max(c0 * 1.2, c0 + 5)
mem_ok = m1 <= max(m0 * 1.2, m0 + 5)
print("target: %s cards within max(+20%%, +5 ms) and max(+20%%, +5 MB) of %s cards" % (last, first))
print("  CPU %.1f ms against %.1f ms: %s" % (c1, c0, "met" if cpu_ok else "NOT met"))
print("  peak RSS %.1f MB against %.1f MB: %s" % (m1, m0, "met" if mem_ok else "NOT met"))
sys.exit(0 if cpu_ok and mem_ok else 1)
PY

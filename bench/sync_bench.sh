#!/usr/bin/env bash
# The sync against its anchor: vdirsyncer syncing the same Radicale address book to a folder,
# beside ours syncing it to an empty book. One Radicale on a free loopback port, N cards
# written into its storage, then for each: the first sync, a sync with nothing changed, and
# a sync after 10 cards changed on the server. Prints the table of times and ratios.
#
#   bench/sync_bench.sh [N]          N cards (default 10000); --smoke: 200
#   Options: --build-dir DIR (default build/default), --no-build
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/default"
count=10000
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) count=200 ;;
    --build-dir) build="$2"; shift ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *[!0-9]*) echo "sync_bench.sh: unknown argument $1" >&2; exit 2 ;;
    *) count="$1" ;;
  esac
  shift
done
command -v radicale >/dev/null || { echo "sync_bench.sh: radicale is not installed" >&2; exit 1; }
command -v vdirsyncer >/dev/null || {
  echo "sync_bench.sh: vdirsyncer is not installed (AB_SETUP_BENCH=1 scripts/setup.sh)" >&2
  exit 1
}
if [ "$do_build" = 1 ]; then
  cmake --build "$build" --target ab_sync_driver >/dev/null
fi
driver="$build/bench/ab_sync_driver"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
book="$work/storage/collection-root/alice/book"
mkdir -p "$book"
echo '{"tag": "VADDRESSBOOK"}' > "$book/.Radicale.props"
python3 - "$book" "$count" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    uid = "bench-%06d" % i
    with open("%s/%s.vcf" % (folder, uid), "w", newline="") as f:
        f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d\r\nN:%d;Person;;;\r\n"
                "EMAIL;TYPE=INTERNET:person%d@example.com\r\nTEL;TYPE=CELL:+1 555 %07d\r\n"
                "NOTE:Benchmark card %d\r\nEND:VCARD\r\n" % (uid, i, i, i, i, i))
PY
cat > "$work/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = none
[storage]
filesystem_folder = $work/storage
[logging]
level = warning
CONF
radicale -C "$work/config" >"$work/radicale.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
url="http://127.0.0.1:$port/alice/book/"
printf 'x\n' > "$work/password"
chmod 600 "$work/password"
# Radicale builds its caches at the first listing: once, untimed, for both.
curl -s -o /dev/null -u alice:x -X PROPFIND -H "Depth: 1" "$url"

mkdir -p "$work/cards" "$work/status"
cat > "$work/vdirsyncer.conf" <<CONF
[general]
status_path = "$work/status/"

[pair book]
a = "server"
b = "folder"
collections = null
conflict_resolution = "a wins"

[storage server]
type = "carddav"
url = "$url"
username = "alice"
password = "x"

[storage folder]
type = "filesystem"
path = "$work/cards/"
fileext = ".vcf"
CONF

now() { date +%s.%N; }
# Runs a command, prints its seconds.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(now)
  python3 -c "print('%.3f' % ($end - $start))"
}
vdir() { vdirsyncer -c "$work/vdirsyncer.conf" "$@"; }
ours() { "$driver" "$work/book.sqlite" --url "$url" --user alice --password-file "$work/password"; }

yes | vdir discover >/dev/null 2>&1 || true
v_first=$(timed vdir sync)
o_first=$(timed ours)
v_idle=$(timed vdir sync)
o_idle=$(timed ours)
for i in $(seq 0 9); do
  uid=$(printf 'bench-%06d' $((i * (count / 10))))
  printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Changed %d\r\nN:%d;Changed;;;\r\nEND:VCARD\r\n' \
    "$uid" "$i" "$i" | curl -s -o /dev/null -u alice:x -X PUT -H "Content-Type: text/vcard" \
    --data-binary @- "$url$uid.vcf"
done
v_ten=$(timed vdir sync)
o_ten=$(timed ours)

cards=$(ls "$work/cards" | wc -l)
python3 - "$count" "$cards" "$v_first" "$o_first" "$v_idle" "$o_idle" "$v_ten" "$o_ten" <<'PY'
import sys
count, cards = int(sys.argv[1]), int(sys.argv[2])
v1, o1, v2, o2, v3, o3 = map(float, sys.argv[3:])
print("| Figure | Cards | Ours | vdirsyncer | Ratio | Target | Met |")
print("|---|---|---|---|---|---|---|")
for name, o, v, target in [("first sync", o1, v1, 0.5), ("nothing changed", o2, v2, 0.2),
                           ("10 cards changed on the server", o3, v3, 0.2)]:
    ratio = o / v
    print("| %s | %d | %.3f s | %.3f s | %.3f | <= %.1f | %s |" %
          (name, count, o, v, ratio, target, "yes" if ratio <= target else "no"))
if cards != count:
    print("vdirsyncer's folder holds %d cards, not %d" % (cards, count), file=sys.stderr)
    sys.exit(1)
PY

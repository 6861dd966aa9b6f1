#!/usr/bin/env bash
# The sync against its anchor: vdirsyncer syncing the same Radicale address book to a folder,
# beside ours syncing it to an empty book. One Radicale on a free loopback port, N cards
# written into its storage, then for each: the first sync, a sync with nothing changed, and
# a sync after 10 cards changed on the server. Then the first upload: the same N cards in a
# book synced to an empty address book, beside vdirsyncer uploading them from a folder to
# another empty one. Prints the table of times and ratios.
#
#   bench/sync_bench.sh [N]          N cards (default 10000); --smoke: 200
#   Options: --build-dir DIR (default build/default), --no-build, --upload-only (the first
#   upload's row alone)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/radicale.sh"
build="$root/build/default"
count=10000
do_build=1
upload_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) count=200 ;;
    --build-dir) build="$2"; shift ;;
    --no-build) do_build=0 ;;
    --upload-only) upload_only=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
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
  cmake --build "$build" --target ab_sync_driver abtool >/dev/null
fi
driver="$build/bench/ab_sync_driver"
abtool="$build/abtool"

work=$(mktemp -d)
pid=""
sabre_pids=""
cleanup() {
  for p in $pid $sabre_pids; do
    pkill -P "$p" 2>/dev/null || true  # PHP's workers
    kill "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
book="$work/storage/collection-root/alice/book"
# The server's address book, and two empty ones for the uploads.
for folder in "$book" "$work/storage/collection-root/alice/up-ours" \
  "$work/storage/collection-root/alice/up-vdir"; do
  mkdir -p "$folder"
  echo '{"tag": "VADDRESSBOOK"}' > "$folder/.Radicale.props"
done
# The same cards in the server's storage, in a folder (vdirsyncer's upload) and in one file
# (imported into the book ours uploads).
mkdir -p "$work/upload"
python3 - "$book" "$count" "$work/upload" "$work/upload.vcf" <<'PY'
import sys
folder, count, upload, whole = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(whole, "w", newline="") as all_cards:
    for i in range(count):
        uid = "bench-%06d" % i
        card = ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d\r\nN:%d;Person;;;\r\n"
                "EMAIL;TYPE=INTERNET:person%d@example.com\r\nTEL;TYPE=CELL:+1 555 %07d\r\n"
                "NOTE:Benchmark card %d\r\nEND:VCARD\r\n" % (uid, i, i, i, i, i))
        for path in ("%s/%s.vcf" % (folder, uid), "%s/%s.vcf" % (upload, uid)):
            with open(path, "w", newline="") as f:
                f.write(card)
        all_cards.write(card)
PY
start_radicale "$work" "$port"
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

[storage upfolder]
type = "filesystem"
path = "$work/upload/"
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

yes | vdir discover book >/dev/null 2>&1 || true
v_first=0 o_first=0 v_idle=0 o_idle=0 v_ten=0 o_ten=0
if [ "$upload_only" = 0 ]; then
  v_first=$(timed vdir sync book)
  o_first=$(timed ours)
  v_idle=$(timed vdir sync book)
  o_idle=$(timed ours)
  for i in $(seq 0 9); do
    uid=$(printf 'bench-%06d' $((i * (count / 10))))
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Changed %d\r\nN:%d;Changed;;;\r\nEND:VCARD\r\n' \
      "$uid" "$i" "$i" | curl -s -o /dev/null -u alice:x -X PUT -H "Content-Type: text/vcard" \
      --data-binary @- "$url$uid.vcf"
  done
  v_ten=$(timed vdir sync book)
  o_ten=$(timed ours)
fi
count_there() {
  curl -s -u alice:x -X PROPFIND -H "Depth: 1" "$1" | grep -o '\.vcf</' | wc -l
}
# One row of the first upload: NAME OURS-URL VDIRSYNCER-URL. Ours uploads a book of the
# cards (imported, untimed), vdirsyncer the folder of the same cards, each to an empty
# address book of its own. Appends "name ours-seconds vdirsyncer-seconds cards-there...".
upload_row() {
  local name=$1 ours_url=$2 vdir_url=$3 n=$4
  cat >> "$work/vdirsyncer.conf" <<CONF

[pair up$n]
a = "upfolder"
b = "upserver$n"
collections = null
conflict_resolution = "a wins"

[storage upserver$n]
type = "carddav"
url = "$vdir_url"
username = "alice"
password = "x"
CONF
  yes | vdir discover "up$n" >/dev/null 2>&1 || true
  "$abtool" --book "$work/up$n.sqlite" import "$work/upload.vcf" >/dev/null
  local v o
  v=$(timed vdir sync "up$n")
  o=$(timed "$driver" "$work/up$n.sqlite" --url "$ours_url" --user alice \
    --password-file "$work/password")
  echo "$name|$o|$v|$(count_there "$ours_url")|$(count_there "$vdir_url")" >> "$work/uploads"
}
# A server across a network, in front of a loopback one: each byte arrives DELAY ms after
# it was sent, either way (a round trip of twice that), without any bound on the rate.
cat > "$work/delay.py" <<'PY'
import asyncio, sys, time
port, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000

async def pipe(reader, writer):
    queue = asyncio.Queue()
    async def read():
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return
    async def write():
        while True:
            at, data = await queue.get()
            if at > time.monotonic():
                await asyncio.sleep(at - time.monotonic())
            if not data:
                writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    try:
        await asyncio.gather(read(), write())
    except OSError:
        pass
    finally:
        writer.close()

async def handle(reader, writer):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        writer.close()
        return
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", port)
    async with server:
        await server.serve_forever()

asyncio.run(main())
PY
# A SabreDAV (the tests' front of it) with an empty address book, served by PHP with several
# workers as a web server serves it; DELAY (ms, 0: none) puts the delaying proxy before it.
# Sets $sabre_url.
sabre_script="$root/tests/tools/abtool/sync/sabre_server.php"
sabre_server() {
  local name=$1 delay=$2 port
  mkdir -p "$work/sabre-$name"
  printf 'x' | php "$sabre_script" "$work/sabre-$name" alice none
  port=$(free_port)
  PHP_CLI_SERVER_WORKERS=8 php -S "127.0.0.1:$port" -t "$work/sabre-$name" "$sabre_script" \
    >"$work/sabre-$name.log" 2>&1 &
  sabre_pids="$sabre_pids $!"
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
  if [ "$delay" != 0 ]; then
    local front
    front=$(free_port)
    python3 "$work/delay.py" "$front" "$port" "$delay" &
    sabre_pids="$sabre_pids $!"
    for _ in $(seq 200); do
      curl -s -o /dev/null "http://127.0.0.1:$front/" && break
      sleep 0.05
    done
    port=$front
  fi
  sabre_url="http://127.0.0.1:$port/addressbooks/alice/book/"
}

: > "$work/uploads"
upload_row "first upload of N cards, Radicale" "${url%/book/}/up-ours/" "${url%/book/}/up-vdir/" 1
# Radicale takes one write at a time (it holds a lock over each, whose work grows with the
# address book); SabreDAV takes several, on SQLite.
if command -v php >/dev/null && [ -f /usr/share/php/Sabre/autoload.php ]; then
  sabre_server ours 0 && ours_url=$sabre_url
  sabre_server vdir 0 && vdir_url=$sabre_url
  upload_row "first upload of N cards, SabreDAV" "$ours_url" "$vdir_url" 2
  sabre_server ours-far 10 && ours_url=$sabre_url
  sabre_server vdir-far 10 && vdir_url=$sabre_url
  upload_row "first upload of N cards, SabreDAV 20 ms away" "$ours_url" "$vdir_url" 3
fi

cards=$(ls "$work/cards" | wc -l)
python3 - "$count" "$cards" "$upload_only" "$v_first" "$o_first" "$v_idle" "$o_idle" "$v_ten" \
  "$o_ten" "$work/uploads" <<'PY'
import sys
count, cards, upload_only = map(int, sys.argv[1:4])
v1, o1, v2, o2, v3, o3 = map(float, sys.argv[4:10])
print("| Figure | Cards | Ours | vdirsyncer | Ratio | Target | Met |")
print("|---|---|---|---|---|---|---|")
rows = [] if upload_only else [("first sync", o1, v1, 0.5), ("nothing changed", o2, v2, 0.2),
                               ("10 cards changed on the server", o3, v3, 0.2)]
for name, o, v, target in rows:
    ratio = o / v
    print("| %s | %d | %.3f s | %.3f s | %.3f | <= %.1f | %s |" %
          (name, count, o, v, ratio, target, "yes" if ratio <= target else "no"))
failed = False
if not upload_only and cards != count:
    print("vdirsyncer's folder holds %d cards, not %d" % (cards, count), file=sys.stderr)
    failed = True
# The upload's target is against the upload before it sent several at once (RESULTS.md).
for line in open(sys.argv[10]):
    name, o, v, there_ours, there_vdir = line.strip().split("|")
    o, v = float(o), float(v)
    print("| %s | %d | %.3f s | %.3f s | %.3f | see RESULTS.md | - |" % (name, count, o, v, o / v))
    for who, n in (("ours", there_ours), ("vdirsyncer", there_vdir)):
        if int(n) != count:
            print("%s: %s uploaded %s cards, not %d" % (name, who, n, count), file=sys.stderr)
            failed = True
sys.exit(1 if failed else 0)
PY

# Sourced by the sync benches: a free loopback port, and one Radicale serving a folder.

# Prints a TCP port free on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_radicale DIR PORT: Radicale without authentication on 127.0.0.1:PORT, storing in
# DIR/storage (its configuration and log in DIR), until it answers (10 s at most); its
# process id in $pid.
start_radicale() {
  local dir=$1 port=$2
  cat > "$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = none
[storage]
filesystem_folder = $dir/storage
[logging]
level = warning
CONF
  radicale -C "$dir/config" >"$dir/radicale.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
}

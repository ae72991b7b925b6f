# Sourced by the benchmarks: a throw-away nginx on 127.0.0.1 that answers 204.

free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx DIR PORT LINES: writes DIR/nginx.conf with LINES (the server and
# any logging) inside its http block, starts nginx in the background with its
# PID in nginx_pid, and waits until PORT takes connections.
start_nginx() {
  local dir=$1 port=$2 lines=$3
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $dir;
  client_max_body_size 1m;
  client_body_buffer_size 64k;
$lines
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" &
  nginx_pid=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null &&
      return 0
    sleep 0.1
  done
  echo "nginx did not answer on port $port" >&2
  return 1
}

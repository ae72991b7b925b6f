#!/usr/bin/env bash
# Soak: the built service under a steady stream of both datagram kinds for a
# long time, against a loopback back end that answers 204 without keeping
# anything. Prints resident memory at start, middle and end, the delivered
# fraction and the error count.
#
# Usage: bench/soak.sh [--datagrams N] [--rate N]   (default 1000000 at 1000/s)
# QUILLON_SOAK_BUILD picks the build folder (default build-soak). Needs nginx
# (Debian's nginx-light) and python3; everything runs on 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
datagrams=1000000
rate=1000
while (($#)); do
  case "$1" in
    --datagrams) datagrams="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    *) echo "usage: bench/soak.sh [--datagrams N] [--rate N]" >&2; exit 2 ;;
  esac
done
command -v nginx >/dev/null || { echo "soak: nginx is needed (apt-get install nginx-light)" >&2; exit 2; }

build="${QUILLON_SOAK_BUILD:-$root/build-soak}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=OFF \
  -DQUILLON_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target quillon >/dev/null

work="$(mktemp -d)"
service_pid=""
nginx_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# shellcheck source=bench/nginx.sh
. "$root/bench/nginx.sh"
free_udp_port() { python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port="$(free_tcp_port)"
diag_port="$(free_udp_port)"
swv_port="$(free_udp_port)"
while [ "$swv_port" = "$diag_port" ]; do swv_port="$(free_udp_port)"; done

mkdir -p "$work/spool"
start_nginx "$work/nginx" "$http_port" "  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.1:$http_port;
    location / { return 204; }
  }"

cat >"$work/quillon.yml" <<EOF
logging:
  default_level: info
  stdout_level: info
chain_monitoring:
  spool_directory: $work/spool
  interval_in_sec: 5
port_diag: $diag_port
port_swv: $swv_port
timeout_in_seconds: 60
hold_down_in_seconds: 0
mv_endpoint: http://127.0.0.1:$http_port/api/devicestatus
EOF
VARN_RSU_ZKR_TYPE=KOLT48B VARN_RSU_NR=9999 "$build/src/app/quillon" -config "$work/quillon.yml" \
  >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
sleep 1

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"; }
echo "soak: $datagrams datagrams at $rate/s (every 100th a software-version one)"
echo "rss at start:  $(rss) KiB"

# The sender paces by the clock, so a slow moment is caught up, not lost, and
# reports the middle by printing a line there.
python3 - "$diag_port" "$swv_port" "$datagrams" "$rate" <<'EOF' | while read -r line; do
import socket, sys, time
diag_port, swv_port, total, rate = map(int, sys.argv[1:])
diag = bytes([0x2A,0x01,0x80,0x00,0x80,0x20,0x04,0x40,0x40,0,0,0,0xE0,0,0,0,0,0,0x08,0,0,0,0,0,0,0,0,0,0x80,0,0,0])
swv = bytes([0x02,0x05,0x00,0x11]) + bytes(252)
s = socket.socket(type=socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(total):
    due = start + i / rate
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    if i % 100 == 99:
        s.sendto(swv, ("127.0.0.1", swv_port))
    else:
        s.sendto(diag, ("127.0.0.1", diag_port))
    if i == total // 2:
        print("middle", flush=True)
print("end", flush=True)
EOF
  case "$line" in
    middle) echo "rss in the middle: $(rss) KiB" ;;
    end) sleep 2; echo "rss at the end:    $(rss) KiB" ;;
  esac
done

kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=""
delivered="$(grep -c '" 204 ' "$work/nginx/access.log" || true)"
errors="$(grep -c 'level=error' "$work/stdout" || true)"
echo "delivered: $delivered of $datagrams ($(python3 -c "print(f'{$delivered/$datagrams:.4f}')"))"
echo "error records: $errors"

# shellcheck shell=bash
# Sourced by bench/load.sh: bytes on the wire and CPU per diagnostic report,
# identity beside gzip, at 1000 reports/s. nginx logs $request_length (request
# line and headers: a 204 drops the body unread) and $content_length (the body
# as sent) for the locations /link-identity and /link-gzip; the service's CPU
# is read from /proc before and after.

# link_figures BINARY PORT WORK SECONDS
link_figures() {
  local binary=$1 port=$2 work=$3 seconds=$4 enc
  declare -A bytes cpu
  for enc in identity gzip; do
    local dir="$work/link-$enc" diag
    mkdir -p "$dir/spool"
    diag="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    cat >"$dir/quillon.yml" <<YML
port_diag: $diag
port_swv: 0
timeout_in_seconds: 3600
mv_endpoint: http://127.0.0.1:$port/link-$enc
mv_content_encoding: $enc
chain_monitoring:
  spool_directory: $dir/spool
YML
    VARN_RSU_ZKR_TYPE=KOLT48B VARN_RSU_NR=1234 "$binary" -config "$dir/quillon.yml" >"$dir/out" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do grep -q "Started quillon" "$dir/out" && break; sleep 0.05; done
    local before after
    before="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    # The worked diagnostic datagram, paced at 1000/s.
    python3 - "$diag" "$seconds" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
datagram = bytes.fromhex("2A01800080200440 40000000E0000000 0000080000000000 0000000080000000")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(int(seconds * 1000)):
    delay = start + i / 1000 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    s.sendto(datagram, ("127.0.0.1", port))
PY
    # Whatever is still queued is delivered within a second.
    local log="$work/link-$enc.log" count=-1
    for _ in $(seq 40); do
      local now
      now="$(wc -l <"$log" 2>/dev/null || echo 0)"
      [ "$now" = "$count" ] && break
      count=$now
      sleep 0.25
    done
    after="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    kill "$pid"
    wait "$pid" || true
    local ticks
    ticks="$(getconf CLK_TCK)"
    bytes[$enc]="$(awk '{ s += $1 + $2 } END { if (NR) printf "%.0f", s / NR; else print 0 }' "$log")"
    cpu[$enc]="$(awk -v t="$((after - before))" -v n="$count" -v hz="$ticks" \
      'BEGIN { if (n) printf "%.3f", t * 1000 / hz / n; else print "nan" }')"
    printf 'link %-8s  %6s bytes on the wire per report   %s ms CPU per report   (%s reports)\n' \
      "$enc" "${bytes[$enc]}" "${cpu[$enc]}" "$count"
  done
  awk -v bi="${bytes[identity]}" -v bg="${bytes[gzip]}" -v ci="${cpu[identity]}" -v cg="${cpu[gzip]}" \
    'BEGIN { printf "link gzip/identity: bytes 1/%.1f (goal 1/16 or less), CPU %.2f x (goal 3 x or less)\n", bi / bg, cg / ci }'
  printf 'link bytes per day at one report a second: identity %.2f GB, gzip %.1f MB\n' \
    "$(awk -v b="${bytes[identity]}" 'BEGIN { print b * 86400 / 1e9 }')" \
    "$(awk -v b="${bytes[gzip]}" 'BEGIN { print b * 86400 / 1e6 }')"
}

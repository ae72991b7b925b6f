#!/usr/bin/env bash
# The service beside a bare libcurl PUT loop of the same body, both against
# nginx answering 204 on loopback, at each offered rate: delivered reports/s,
# CPU ms per 1000 reports (whole processes), kernel drops, peak RSS, ratios.
# Usage: bench/load.sh [--rates 1000,2000,5000,10000,15000,max] [--seconds N]
# Last, bytes on the wire and CPU per report with identity and with gzip bodies
# at 1000/s (--link-only: just those).
# QUILLON_LOAD_BUILD picks the build folder. Needs nginx (Debian's nginx-light).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLON_LOAD_BUILD:-$root/build-load}"
command -v nginx >/dev/null || { echo "load: nginx is needed (apt-get install nginx-light)" >&2; exit 2; }
cmake -S "$root" -B "$build" -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF -DQUILLON_TOOLS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target quillon quillon_load >/dev/null

# Our own options; the rest goes to the driver.
link_only=0 link_seconds=10 args=()
while (($#)); do
  case $1 in
    --link-only) link_only=1 ;;
    --seconds) link_seconds=$2; args+=("$1" "$2"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# shellcheck source=bench/nginx.sh
. "$root/bench/nginx.sh"
http_port="$(free_tcp_port)"
# One two-byte line per request in each log: the driver counts by file size.
start_nginx "$work/nginx" "$http_port" "  log_format count \"x\";
  log_format link \"\$request_length \$content_length\";
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$http_port;
    location /service { access_log $work/service.log count; return 204; }
    location /bare { access_log $work/bare.log count; return 204; }
    location /link-identity { access_log $work/link-identity.log link; return 204; }
    location /link-gzip { access_log $work/link-gzip.log link; return 204; }
    location / { access_log off; return 204; }
  }"
if ((!link_only)); then
  "$build/bench/quillon_load" --binary "$build/src/app/quillon" --backend "http://127.0.0.1:$http_port" \
    --service-log "$work/service.log" --bare-log "$work/bare.log" \
    ${args[@]+"${args[@]}"}
fi
# shellcheck source=bench/link_figures.sh
. "$root/bench/link_figures.sh"
link_figures "$build/src/app/quillon" "$http_port" "$work" "$link_seconds"

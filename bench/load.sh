#!/usr/bin/env bash
# Builds the service and the load driver, then runs the driver.
# Usage: bench/load.sh [--rate N] [--seconds N]; QUILLON_LOAD_BUILD picks the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLON_LOAD_BUILD:-$root/build-load}"
cmake -S "$root" -B "$build" -DQUILLON_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target quillon quillon_load >/dev/null
exec "$build/bench/quillon_load" --binary "$build/src/app/quillon" "$@"

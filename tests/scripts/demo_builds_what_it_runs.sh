#!/bin/sh
# scripts/run-demo builds exactly the programs it runs, so that the README's
# first command needs nothing else built.
# usage: demo_builds_what_it_runs.sh SOURCE_DIR
set -eu
demo=$1/scripts/run-demo
built=$(sed -n 's/.*--target \(.*\)$/\1/p' "$demo" | tr ' ' '\n' | sort -u)
run=$(grep -o 'build/[a-z/]*/quillon[a-z-]*' "$demo" | sed 's|.*/||' | sort -u)
[ -n "$built" ] && [ -n "$run" ] || { echo "run-demo: no target or no program found" >&2; exit 1; }
if [ "$built" != "$run" ]; then
  echo "run-demo builds: $built" >&2
  echo "run-demo runs:   $run" >&2
  exit 1
fi

#!/bin/sh
# Every option a program lists in its help, and every key of the configuration
# file's field table, has its entry in the manual pages.
# usage: options.sh SOURCE_DIR PROGRAM...
set -eu
src=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  page=$(ls "$src"/man/"$name".[0-9].scd)
  options=$("$program" -h 2>&1 | sed -n 's/^ \{1,\}\(--\{0,1\}[a-z][a-z-]*\).*/\1/p')
  [ -n "$options" ] || { echo "$name: no option found in its help" >&2; status=1; }
  for option in $options; do
    grep -qF -- "*$option*" "$page" || { echo "$page: no entry for $option" >&2; status=1; }
  done
done
keys=$(sed -n 's/^ *{"\([a-z_]*\)",.*/\1/p' "$src"/src/app/config.cpp)
[ -n "$keys" ] || { echo "no key found in src/app/config.cpp" >&2; status=1; }
for key in $keys; do
  grep -qF -- "*$key*" "$src"/man/quillon.yml.5.scd ||
    { echo "man/quillon.yml.5.scd: no entry for $key" >&2; status=1; }
done
exit $status

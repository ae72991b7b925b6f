#!/bin/sh
# scripts/install-deps stops at once on a release it does not serve, with one
# line naming the served ones and why this one is not, and status 2.
# usage: install_deps_names_the_releases.sh SOURCE_DIR
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
# Stand-ins that would show any attempt to look up or install a package.
mkdir "$dir/bin"
for tool in apt-get dpkg-query sudo; do
  printf '#!/bin/sh\necho "%s ran" >&2\nexit 1\n' "$tool" >"$dir/bin/$tool"
  chmod +x "$dir/bin/$tool"
done
# pretty name | id | codename | the reason's words
while IFS='|' read -r pretty id codename reason; do
  printf 'PRETTY_NAME="%s"\nID=%s\nVERSION_CODENAME=%s\n' "$pretty" "$id" "$codename" >"$dir/os-release"
  status=0
  QUILLON_OS_RELEASE=$dir/os-release PATH=$dir/bin:$PATH "$1/scripts/install-deps" >"$dir/out" 2>"$dir/err" ||
    status=$?
  want="install-deps: quillon is built on Debian 12 (bookworm) and 13 (trixie); $pretty is not among them: $reason"
  if [ "$status" != 2 ] || [ -s "$dir/out" ] || [ "$(cat "$dir/err")" != "$want" ]; then
    echo "$pretty: status $status, said: $(cat "$dir/out" "$dir/err")" >&2
    failed=1
  fi
done <<'TABLE'
Debian GNU/Linux 11 (bullseye)|debian|bullseye|its compiler lacks C++23's <expected>
Debian GNU/Linux 10 (buster)|debian|buster|its compiler lacks C++23's <expected>
Debian GNU/Linux forky/sid|debian|forky|quillon is not built and tested there
Ubuntu 24.04 LTS|ubuntu|noble|it is not Debian, whose package names and libraries these scripts use
TABLE
exit "$failed"

#!/usr/bin/env bash
# One version everywhere: the project's version (CMakeLists.txt) is the one
# that debian/changelog, the manual page's footer and the binary carry; the
# binary holds it as text that grep reads without binutils (which a minimal
# system lacks), and a core file of the running server holds it too.
#   tests/check_version.sh BINARY VERSION CHANGELOG MANPAGE
# Exits 77 (skipped) after the other checks where this machine sends core
# files to a program or a fixed directory, or allows none.
set -euo pipefail
binary=$(realpath "$1")
version=$2
changelog=$3
manpage=$4
failed=0
fail() { echo "check-version: $*" >&2; failed=1; }

# The Debian version is the upstream version, with an optional epoch and
# revision: 1.0.0, 1.0.0-1, 2:1.0.0-1.
debian=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$changelog")
upstream=${debian#*:}
upstream=${upstream%-*}
[ "$upstream" = "$version" ] ||
  fail "debian/changelog is at $debian (upstream $upstream), the project at $version"

footer=$(sed -n 's/^\.TH .*"\(sorvanekit [^"]*\)".*/\1/p' "$manpage" | head -n1)
[ "$footer" = "sorvanekit $version" ] || fail "the manual page's footer says '$footer'"

LC_ALL=C grep -aoE 'sorvanekit [0-9][0-9.]*' "$binary" | grep -x "sorvanekit $version" >/dev/null ||
  fail "no 'sorvanekit $version' in $binary"

pattern=$(cat /proc/sys/kernel/core_pattern)
if [[ $pattern == \|* || $pattern == */* ]] || [ "$(ulimit -Hc)" = 0 ]; then
  echo "check-version: core files go to '$pattern' (hard limit $(ulimit -Hc)): core file not checked"
  [ $failed -eq 0 ] && exit 77
  exit 1
fi

# A core file of a server that has started: it has written its mode line.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
ulimit -c unlimited
"$binary" 0p >out 2>err &
server=$!
for ((i = 0; i < 500; i++)); do
  grep -q '^-i- accepting only local connections on port 0$' out && break
  kill -0 $server 2>/dev/null || break
  sleep 0.01
done
if ! kill -ABRT $server 2>/dev/null; then
  wait $server || true
  fail "the server ended before it was stopped: $(cat out err)"
  exit 1
fi
{ wait $server; } 2>/dev/null || true
core=$(find . -maxdepth 1 -type f -name "${pattern%%%*}*" ! -name out ! -name err | head -n1)
if [ -z "$core" ]; then
  fail "no core file (pattern '$pattern') after SIGABRT; console: $(cat out err)"
elif ! grep -qaF "sorvanekit $version" "$core"; then
  fail "the core file $core does not hold 'sorvanekit $version'"
fi
exit $failed

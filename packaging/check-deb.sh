#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it as an operator would
# meet it: what it holds (dpkg-deb -c), its control fields, its manual page
# and unit, and that the binary unpacked into a scratch root runs there.
#   packaging/check-deb.sh [BUILD_DIR]     (default build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/deb}
if ! command -v dpkg-shlibdeps >/dev/null || ! command -v groff >/dev/null; then
  echo "check-deb: needs dpkg-shlibdeps and groff (apt-get install dpkg-dev groff-base)" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSORVANE_WERROR=ON -DSORVANE_TESTS=OFF -DSORVANE_BENCH=OFF >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/sorvanekit_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/sorvanekit_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-deb: expected one package, found: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

failures=0
fail() {
  echo "check-deb: $*" >&2
  failures=$((failures + 1))
}

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sorvanekit ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends lacks libc6: '$(field Depends)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Contents: every file where Debian expects it, owned by root, with the
# usual modes.
listing=$(dpkg-deb -c "$deb")
expect() {  # MODE PATH
  local line
  line=$(awk -v p="./$2" '$6 == p' <<<"$listing")
  if [ -z "$line" ]; then
    fail "missing $2"
  elif [ "$(awk '{print $1, $2}' <<<"$line")" != "$1 root/root" ]; then
    fail "$2 is '$(awk '{print $1, $2}' <<<"$line")', expected '$1 root/root'"
  fi
}
expect -rwxr-xr-x usr/bin/sorvanekit
expect -rw-r--r-- usr/share/man/man1/sorvanekit.1.gz
expect -rw-r--r-- usr/lib/systemd/system/sorvanekit@.service
expect -rw-r--r-- usr/share/doc/sorvanekit/README.md
expect -rw-r--r-- usr/share/doc/sorvanekit/examples/per-source-limit.nft
if awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing" | grep -q .; then
  fail "directories not 0755: $(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print $6}' <<<"$listing")"
fi
if awk '{print $2}' <<<"$listing" | grep -vqx root/root; then
  fail "entries not owned by root/root"
fi

# Unpacked into a scratch root, the binary runs from there.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
status=0
(cd "$root" && ./usr/bin/sorvanekit >"$root/out" 2>"$root/err") || status=$?
[ $status -eq 1 ] || fail "sorvanekit without arguments exited with $status, expected 1"
[ "$(cat "$root/err")" = "usage: sorvanekit [port number]..." ] || fail "unexpected stderr: '$(cat "$root/err")'"
[ ! -s "$root/out" ] || fail "unexpected stdout: '$(cat "$root/out")'"

# The manual page: gzip without a stored name or time (gzip -n), rendering
# without a warning and showing every console line.
man=$root/usr/share/man/man1/sorvanekit.1.gz
gzip -t "$man" || fail "manual page is not gzip"
[ "$(od -An -tu1 -j4 -N4 "$man" | tr -s ' ')" = " 0 0 0 0" ] || fail "manual page gzip stores a time stamp"
packaging/check-manpage.sh "$man" || fail "manual page"

# The unit starts the packaged binary and passes systemd's own check.
unit=$root/usr/lib/systemd/system/sorvanekit@.service
grep -qx 'ExecStart=/usr/bin/sorvanekit $SORVANEKIT_PORTS' "$unit" || fail "unit: unexpected ExecStart"
if command -v systemd-analyze >/dev/null; then
  # verify wants the binary at its packaged path: point it at the copy.
  mkdir -p "$root/verify"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$root/verify/sorvanekit@.service"
  if ! out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$root/verify/sorvanekit@7000.service" 2>&1); then
    fail "systemd-analyze verify: $out"
  fi
fi

if [ $failures -gt 0 ]; then
  echo "check-deb: $failures failure(s) in $deb" >&2
  exit 1
fi
echo "check-deb: $deb passed"
dpkg-deb -c "$deb"

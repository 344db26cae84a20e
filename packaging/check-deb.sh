#!/usr/bin/env bash
# Builds the Debian source and binary packages from debian/
# (packaging/build-deb.sh, into OUT_DIR) and checks them as an operator
# would meet them: lintian --pedantic on both with no tag left but the
# overridden ones, the version against the project's, the control fields
# and maintainer scripts, what the package holds (dpkg-deb -c), its manual
# page and unit, and that the binary unpacked into a scratch root runs
# there.
#   packaging/check-deb.sh [OUT_DIR]     (default build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/deb}
for tool in dpkg-buildpackage dh lintian groff; do
  if ! command -v $tool >/dev/null; then
    echo "check-deb: needs $tool (apt-get install dpkg-dev debhelper lintian groff-base pkg-config)" >&2
    exit 1
  fi
done

rm -f "$out"/sorvanekit_*.deb "$out"/sorvanekit_*.dsc "$out"/sorvanekit_*.tar.*
packaging/build-deb.sh "$out" >/dev/null
debs=("$out"/sorvanekit_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check-deb: expected one package, found: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
dscs=("$out"/sorvanekit_*.dsc)
[ ${#dscs[@]} -eq 1 ] && [ -f "${dscs[0]}" ] || { echo "check-deb: expected one source package, found: ${dscs[*]}" >&2; exit 1; }
dsc=${dscs[0]}

failures=0
fail() {
  echo "check-deb: $*" >&2
  failures=$((failures + 1))
}

# lintian: every tag, down to the pedantic ones, fails the check unless
# debian/sorvanekit.lintian-overrides explains it.
# (--fail-on would count the overridden tags too once they are shown.)
echo "check-deb: lintian --pedantic $dsc $deb"
tags=$(lintian --pedantic --display-info --display-experimental --show-overrides "$dsc" "$deb" 2>/dev/null) ||
  fail "lintian failed"
[ -z "$tags" ] || printf '%s\n' "$tags"
if grep -q '^[EWIPX]: ' <<<"$tags"; then
  fail "lintian reports tags that are not overridden"
fi

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sorvanekit ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends lacks libc6: '$(field Depends)'"
[ "$(field Maintainer)" = "${SORVANE_MAINTAINER:-sorvanekit developers <sorvanekit@example.org>}" ] ||
  fail "Maintainer is '$(field Maintainer)'"
[ "$(field Version)" = "$(dpkg-parsechangelog -l debian/changelog -S Version)" ] || fail "Version is '$(field Version)'"
[ "$(field Suggests)" = "nftables, logrotate" ] || fail "Suggests is '$(field Suggests)', expected 'nftables, logrotate'"
# One version: the project's (CMakeLists.txt) is the upstream part of the
# package's, and the binary names it.
project_version=$(sed -n 's/^project(sorvanekit VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
upstream=$(field Version)
upstream=${upstream#*:}
upstream=${upstream%-*}
[ -n "$project_version" ] && [ "$upstream" = "$project_version" ] ||
  fail "the package's version $(field Version) is not the project's '$project_version' (debian/changelog)"
[ "$(sed -n 's/^Version: //p' "$dsc")" = "$(field Version)" ] || fail "the source package's version differs"
grep -q '^Testsuite: autopkgtest$' "$dsc" || fail "the source package declares no autopkgtest (debian/tests/control)"

# Maintainer scripts: the instances are stopped on removal and restarted on
# upgrade through deb-systemd-invoke, which asks policy-rc.d.
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control/DEBIAN"
grep -q "deb-systemd-invoke try-restart 'sorvanekit@\*.service'" "$control/DEBIAN/postinst" ||
  fail "postinst does not restart running instances"
grep -q "deb-systemd-invoke stop 'sorvanekit@\*.service'" "$control/DEBIAN/prerm" ||
  fail "prerm does not stop the instances"

# Contents: every file where Debian expects it, owned by root, with the
# usual modes.
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /lib/systemd/system)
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
doc=usr/share/doc/sorvanekit
expect -rwxr-xr-x usr/bin/sorvanekit
expect -rwxr-xr-x usr/libexec/sorvanekit/sorvanekit-start-check
expect -rw-r--r-- usr/share/man/man1/sorvanekit.1.gz
expect -rw-r--r-- "${unit_dir#/}/sorvanekit@.service"
expect -rw-r--r-- $doc/README.md.gz
expect -rw-r--r-- $doc/changelog.gz
expect -rw-r--r-- $doc/copyright
expect -rw-r--r-- $doc/examples/sorvanekit.logrotate
expect -rw-r--r-- $doc/examples/sorvanekit.tmpfiles
if [ -f packaging/per-source-limit.nft ]; then
  expect -rw-r--r-- $doc/examples/per-source-limit.nft
fi
if awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing" | grep -q .; then
  fail "directories not 0755: $(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print $6}' <<<"$listing")"
fi
if awk '{print $2}' <<<"$listing" | grep -vqx root/root; then
  fail "entries not owned by root/root"
fi

# Unpacked into a scratch root, the binary runs from there.
root=$control/root
dpkg-deb -x "$deb" "$root"
status=0
(cd "$root" && ./usr/bin/sorvanekit >"$control/out" 2>"$control/err") || status=$?
[ $status -eq 1 ] || fail "sorvanekit without arguments exited with $status, expected 1"
[ "$(cat "$control/err")" = "usage: sorvanekit [port number]..." ] || fail "unexpected stderr: '$(cat "$control/err")'"
[ ! -s "$control/out" ] || fail "unexpected stdout: '$(cat "$control/out")'"
status=0
"$root/usr/libexec/sorvanekit/sorvanekit-start-check" >"$control/out" 2>"$control/err" || status=$?
[ $status -eq 1 ] || fail "sorvanekit-start-check without arguments exited with $status, expected 1"
[ "$(cat "$control/err")" = "usage: sorvanekit-start-check SERVER [port number]..." ] ||
  fail "unexpected stderr of sorvanekit-start-check: '$(cat "$control/err")'"
zcmp -s "$root/$doc/README.md.gz" README.md || fail "packaged README differs from README.md"
cmp -s <(zcat -f "$root/$doc"/README.Debian*) debian/README.Debian ||
  fail "packaged README.Debian differs from debian/README.Debian"
# The version as a minimal system can read it, without binutils.
LC_ALL=C grep -aoE 'sorvanekit [0-9][0-9.]*' "$root/usr/bin/sorvanekit" | grep -x "sorvanekit $project_version" >/dev/null ||
  fail "the packaged binary does not name 'sorvanekit $project_version'"

# The manual page: gzip without a stored name or time (gzip -n), rendering
# without a warning and showing every console line.
man=$root/usr/share/man/man1/sorvanekit.1.gz
gzip -t "$man" || fail "manual page is not gzip"
[ "$(od -An -tu1 -j4 -N4 "$man" | tr -s ' ')" = " 0 0 0 0" ] || fail "manual page gzip stores a time stamp"
packaging/check-manpage.sh "$man" || fail "manual page"

# The unit starts the packaged binary and passes systemd's own check.
unit=$root/$unit_dir/sorvanekit@.service
grep -qx 'ExecStart=/usr/libexec/sorvanekit/sorvanekit-start-check /usr/bin/sorvanekit $SORVANEKIT_PORTS' "$unit" ||
  fail "unit: unexpected ExecStart"
if command -v systemd-analyze >/dev/null; then
  # verify wants the programs at their packaged paths: point it at the copy.
  mkdir -p "$control/verify"
  sed "/^ExecStart=/s|/usr/|$root/usr/|g" "$unit" >"$control/verify/sorvanekit@.service"
  if ! result=$(MANPATH=$root/usr/share/man systemd-analyze verify "$control/verify/sorvanekit@7000.service" 2>&1); then
    fail "systemd-analyze verify: $result"
  fi
fi

# The socket units, one per mode, beside the service: each names the
# service instance of its mode and passes systemd's own check with it.
for socket in sorvanekit@.socket sorvanekit-w@.socket sorvanekit-p@.socket; do
  expect -rw-r--r-- "${unit_dir#/}/$socket"
done
grep -qx 'Service=sorvanekit@%i.service' "$root/$unit_dir/sorvanekit@.socket" || fail "sorvanekit@.socket: unexpected Service="
grep -qx 'Service=sorvanekit@%iw.service' "$root/$unit_dir/sorvanekit-w@.socket" || fail "sorvanekit-w@.socket: unexpected Service="
grep -qx 'Service=sorvanekit@%ip.service' "$root/$unit_dir/sorvanekit-p@.socket" || fail "sorvanekit-p@.socket: unexpected Service="
grep -qx 'ListenStream=127.0.0.1:%i' "$root/$unit_dir/sorvanekit-p@.socket" || fail "sorvanekit-p@.socket: not on 127.0.0.1"
if command -v systemd-analyze >/dev/null; then
  cp "$root/$unit_dir"/sorvanekit*@.socket "$control/verify/"
  for socket in sorvanekit@7000.socket sorvanekit-w@7001.socket sorvanekit-p@7002.socket; do
    if ! result=$(MANPATH=$root/usr/share/man systemd-analyze verify "$control/verify/$socket" 2>&1); then
      fail "systemd-analyze verify $socket: $result"
    elif [ -n "$result" ]; then
      fail "systemd-analyze verify $socket warns: $result"
    fi
  done
fi
grep -q "deb-systemd-invoke stop 'sorvanekit@\*.socket' 'sorvanekit-w@\*.socket' 'sorvanekit-p@\*.socket'" "$control/DEBIAN/prerm" ||
  fail "prerm does not stop the socket units"

if [ $failures -gt 0 ]; then
  echo "check-deb: $failures failure(s) in $deb" >&2
  exit 1
fi
echo "check-deb: $deb passed"
dpkg-deb -c "$deb"

#!/usr/bin/env bash
# Install and uninstall: a staged install (DESTDIR) writes only under its
# stage and records the files with the stage in front, and the uninstall
# removes exactly those: not another install's files, not a file of the
# operator's beside them.
#   tests/check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
failed=0
fail() { echo "check-install: $*" >&2; failed=1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
record=$build/installed_files.txt
install_into() { DESTDIR=$1 cmake --install "$build" --prefix /usr >/dev/null; }
files_under() { (cd "$1" && find . ! -type d | sort); }

install_into "$scratch/first"
first=$(files_under "$scratch/first")
install_into "$scratch/second"
[ "$(files_under "$scratch/second")" = "$first" ] || fail "two staged installs wrote different files"
grep -q . "$record" || fail "no file recorded in $record"
if grep -v "^$scratch/second/usr/" "$record" >/dev/null; then
  fail "recorded outside the stage: $(grep -v "^$scratch/second/usr/" "$record")"
fi
for file in usr/bin/sorvanekit usr/share/man/man1/sorvanekit.1.gz usr/share/doc/sorvanekit/examples/sorvanekit.tmpfiles; do
  grep -qx "$scratch/second/$file" "$record" || fail "$file not recorded"
done

# A file of the operator's in the project's directory stays, and so does
# its directory.
echo mine >"$scratch/second/usr/share/doc/sorvanekit/examples/local.conf"
cmake -DRECORD="$record" -P "$source/packaging/uninstall.cmake" >/dev/null
left=$(files_under "$scratch/second")
[ "$left" = "./usr/share/doc/sorvanekit/examples/local.conf" ] || fail "after the uninstall, left: $left"
[ "$(files_under "$scratch/first")" = "$first" ] || fail "the uninstall touched the other install"
[ ! -e "$record" ] || fail "the record stays after the uninstall"
if cmake -DRECORD="$record" -P "$source/packaging/uninstall.cmake" >/dev/null 2>&1; then
  fail "an uninstall with no record succeeds"
fi
exit $failed

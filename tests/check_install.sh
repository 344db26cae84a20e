#!/usr/bin/env bash
# Install and uninstall: a staged install (DESTDIR) writes only under its
# stage and records the files with the stage in front, and the uninstall
# removes exactly those: not another install's files, not a file of the
# operator's beside them. The unit goes where the README says, by the
# prefix given when installing, and names the programs under that prefix.
#   tests/check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
failed=0
fail() { echo "check-install: $*" >&2; failed=1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
record=$build/installed_files.txt
install_into() { DESTDIR=$1 cmake --install "$build" --prefix "${2:-/usr}" >/dev/null; }
files_under() { (cd "$1" && find . ! -type d | sort); }

install_into "$scratch/first"
first=$(files_under "$scratch/first")
install_into "$scratch/second"
[ "$(files_under "$scratch/second")" = "$first" ] || fail "two staged installs wrote different files"
grep -q . "$record" || fail "no file recorded in $record"
if grep -v "^$scratch/second/" "$record" >/dev/null; then
  fail "recorded outside the stage: $(grep -v "^$scratch/second/" "$record")"
fi

# Under the prefix /usr the unit goes where the system's units are, as
# pkg-config names the place, unless the build was configured with a
# directory of its own.
configured=$(sed -n 's/^SORVANE_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
unit_dir_under() {  # PREFIX: where the unit should go
  local dir=$configured
  if [ -z "$dir" ]; then
    dir=lib/systemd/system
    if [ "$1" = /usr ] && system=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null) && [ -n "$system" ]; then
      dir=$system
    fi
  fi
  [[ $dir == /* ]] && echo "$dir" || echo "$1/$dir"
}
unit=$(unit_dir_under /usr)/sorvanekit@.service
for file in usr/bin/sorvanekit usr/libexec/sorvanekit/sorvanekit-start-check usr/share/man/man1/sorvanekit.1.gz \
  usr/share/doc/sorvanekit/examples/sorvanekit.tmpfiles "${unit#/}"; do
  grep -qx "$scratch/second/$file" "$record" || fail "$file not recorded: $(cat "$record")"
done
# Any other prefix: the unit below it, naming the programs below it.
install_into "$scratch/opt" /opt/sorvane
unit_file=$scratch/opt$(unit_dir_under /opt/sorvane)/sorvanekit@.service
if [ ! -f "$unit_file" ]; then
  fail "no unit at $unit_file after an install under /opt/sorvane: $(files_under "$scratch/opt")"
else
  grep -qx 'ExecStart=/opt/sorvane/libexec/sorvanekit/sorvanekit-start-check /opt/sorvane/bin/sorvanekit $SORVANEKIT_PORTS' \
    "$unit_file" || fail "the unit under /opt/sorvane starts: $(grep '^ExecStart=' "$unit_file")"
  grep -q '^ExecPaths=/opt/sorvane/libexec/sorvanekit/sorvanekit-start-check /opt/sorvane/bin/sorvanekit ' \
    "$unit_file" || fail "the unit under /opt/sorvane may execute: $(grep '^ExecPaths=' "$unit_file")"
fi
for program in bin/sorvanekit libexec/sorvanekit/sorvanekit-start-check; do
  [ -x "$scratch/opt/opt/sorvane/$program" ] || fail "no /opt/sorvane/$program"
done
install_into "$scratch/second"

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

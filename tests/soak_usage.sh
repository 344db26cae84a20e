#!/bin/sh
# A flag the soak cannot read gives its usage line on standard error and a
# failing status, and no soak at all (not one of 0 seconds).
#   soak_usage.sh SOAK
soak=$1
usage='usage: soak [--seconds=N] [--seed=S] [--peers=P]'
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failed=0
for flag in --seconds=x --seconds= --seconds=-3 --seconds=0 --seconds=3s --seconds \
            --seconds=99999999999999999999 --seed=-1 --seed=+1 --peers=0 --peers=two --minutes=3 -s 3; do
  "$soak" "$flag" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" -eq 0 ] || ! grep -qxF "$usage" "$dir/err" || grep -q 'RUN' "$dir/out"; then
    echo "soak $flag: status $status, standard error:" >&2
    cat "$dir/err" >&2
    echo "standard output:" >&2
    cat "$dir/out" >&2
    failed=1
  fi
done
exit $failed

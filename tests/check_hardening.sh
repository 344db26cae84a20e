#!/usr/bin/env bash
# Checks that a release binary carries the hardening Debian gives its
# daemons: PIE, stack protector, fortified libc calls, full RELRO, and a
# stack that is not executable. Arguments: the binary, compile_commands.json.
set -euo pipefail
binary=$1
commands=$2
failed=0
fail() { echo "not hardened: $*" >&2; failed=1; }

readelf -hW "$binary" | grep 'Type:[[:space:]]*DYN' >/dev/null || fail "not a position-independent executable"
readelf -dW "$binary" | grep 'FLAGS_1.*PIE' >/dev/null || fail "no PIE flag"
readelf -lW "$binary" | grep 'GNU_RELRO' >/dev/null || fail "no RELRO segment"
readelf -dW "$binary" | grep -E 'BIND_NOW|FLAGS_1.*NOW' >/dev/null || fail "relocations not bound at start-up (partial RELRO)"
readelf -lW "$binary" | grep 'GNU_STACK' | grep 'RWE' >/dev/null && fail "executable stack"
readelf -sW --dyn-syms "$binary" | grep '__stack_chk_fail' >/dev/null || fail "no stack protector"

# Fortification leaves a trace in the binary only where a call's buffer size
# is unknown at compile time, so the compile commands are checked instead.
sources=$(grep -c '"file":.*/src/[a-z_]*\.cc"' "$commands" || true)
fortified=$(grep -E '"command":.*-D_FORTIFY_SOURCE=[23].* -O[23s] .*/src/[a-z_]*\.cc"' "$commands" | grep -vc '_test\.cc' || true)
tests=$(grep -c '"file":.*/src/[a-z_]*_test\.cc"' "$commands" || true)
[ "$fortified" -gt 0 ] && [ "$fortified" -eq $((sources - tests)) ] ||
  fail "only $fortified of $((sources - tests)) program sources are compiled with _FORTIFY_SOURCE and optimisation"
grep -E '"command":.*/src/[a-z_]*\.cc"' "$commands" | grep -v '_test\.cc' | grep -v -- '-fstack-protector-strong' >/dev/null &&
  fail "a program source is compiled without -fstack-protector-strong"
exit $failed

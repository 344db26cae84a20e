#!/usr/bin/env bash
# Runs the Debian package under a real systemd: a minimal Debian 12 root
# (debootstrap, cached between runs) booted by systemd-nspawn, on the host's
# network, and driven with nsenter. Installs the package, starts instances
# of every mode, uploads to them over loopback, and checks the files, the
# journal, the limits, the sandbox and its exposure score, the restart
# policy (every signal, status 1), instances that cannot serve (failed, with
# the reason), rule files linked from /etc, a remove and reinstall, an
# upgrade, the clean-up example for systemd-tmpfiles and a purge (and what
# it says it keeps); then runs the package's own test (debian/tests, with
# autopkgtest) against the package in the same root.
#   packaging/check-systemd.sh [DEB [DSC]]
#     (default: build/deb/sorvanekit_*.deb and build/deb/sorvanekit_*.dsc)
# Skips (status 0, with a message) where it cannot run: not root, no
# systemd-nspawn, no debootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."

# The limits the unit sets for many concurrent peers.
expected_nofile=65536
expected_tasks=40960
# The highest exposure that systemd-analyze security may give the unit.
max_exposure=1.5

skip() {
  echo "check-systemd: skipped: $*"
  exit 0
}

deb=${1:-}
dsc=${2:-}
if [ -z "$deb" ]; then
  debs=(build/deb/sorvanekit_*.deb)
  deb=${debs[0]}
fi
if [ -z "$dsc" ]; then
  dscs=("$(dirname "$deb")"/sorvanekit_*.dsc)
  dsc=${dscs[0]}
fi
[ -f "$deb" ] || { echo "check-systemd: no package $deb (run packaging/check-deb.sh first)" >&2; exit 1; }
[ -f "$dsc" ] || { echo "check-systemd: no source package $dsc (run packaging/check-deb.sh first)" >&2; exit 1; }
deb=$(realpath "$deb")
dsc=$(realpath "$dsc")

[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in systemd-nspawn nsenter unshare debootstrap dpkg-source; do
  command -v $tool >/dev/null || skip "needs $tool (apt-get install systemd-container debootstrap dpkg-dev)"
done

# The root, made once per include list and kept. autopkgtest runs the
# package's own test in it.
release=bookworm
include=systemd,systemd-sysv,dbus,autopkgtest
cache=${SORVANE_TEST_CACHE:-/var/cache/sorvanekit-test}
root_cache=$cache/$release-minbase-${include//,/-}
mirror() {  # the Debian mirror apt is configured with
  local uri
  uri=$(awk -v r="$release" '$1 == "deb" && $0 ~ " " r " " { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
    /etc/apt/sources.list 2>/dev/null || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v r="$release" '
      /^$/ { if (deb && suite && u != "") { print u; exit } deb = suite = 0; u = "" }
      /^Types:/ && / deb( |$)/ { deb = 1 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == r) suite = 1 }
      /^URIs:/ { u = $2 }
      END { if (deb && suite && u != "") print u }' | head -n1)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}
if [ ! -x "$root_cache/lib/systemd/systemd" ]; then
  mkdir -p "$cache"
  rm -rf "$root_cache.tmp"
  echo "check-systemd: debootstrap $release into $root_cache from $(mirror)"
  start=$(date +%s)
  if ! debootstrap --variant=minbase --include="$include" "$release" "$root_cache.tmp" "$(mirror)" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    echo "check-systemd: debootstrap failed (log: $cache/debootstrap.log)" >&2
    exit 1
  fi
  rm -rf "$root_cache"
  mv "$root_cache.tmp" "$root_cache"
  echo "check-systemd: debootstrap took $(($(date +%s) - start)) s"
fi

began=$(date +%s)
scratch=$(mktemp -d)
chmod 0755 "$scratch"
mkdir -p "$scratch/upper/root/debs" "$scratch/work" "$scratch/merged"

# A second build with a higher version, for the upgrade; the source
# package unpacked, for autopkgtest.
version=$(dpkg-deb -f "$deb" Version)
upgrade_version=$version+upgrade1
cp "$deb" "$scratch/upper/root/debs/first.deb"
packaging/build-deb.sh "$scratch/upgrade" "$upgrade_version" >/dev/null
cp "$scratch"/upgrade/sorvanekit_*.deb "$scratch/upper/root/debs/upgrade.deb"
dpkg-source --no-check -x "$dsc" "$scratch/upper/root/source" >/dev/null

# Socket activation under load: two more upgrades, the upgrade build with
# higher versions (repacked: only the version differs), and the peers that
# upload while instances restart (tests/restart_peers.cc, from the ci build).
repack() {  # VERSION OUT
  rm -rf "$scratch/repack"
  dpkg-deb -R "$scratch/upper/root/debs/upgrade.deb" "$scratch/repack"
  sed -i "s/^Version: .*/Version: $1/" "$scratch/repack/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$scratch/repack" "$2" >/dev/null
  rm -rf "$scratch/repack"
}
repack "$version+upgrade2" "$scratch/upper/root/debs/upgrade2.deb"
repack "$version+upgrade3" "$scratch/upper/root/debs/upgrade3.deb"
peers_build=${SORVANE_PEERS_BUILD:-build/ci}
if [ ! -f "$peers_build/build.ninja" ]; then
  [ "$peers_build" = build/ci ] || { echo "check-systemd: no build in $peers_build" >&2; exit 1; }
  cmake --preset ci >/dev/null
fi
cmake --build "$peers_build" --target restart_peers >"$scratch/peers-build.log" 2>&1 ||
  { cat "$scratch/peers-build.log" >&2; echo "check-systemd: could not build restart_peers" >&2; exit 1; }
restart_peers=$(realpath "$peers_build/tests/restart_peers")

# systemd-nspawn boots the root. Three things it does not do by itself:
# - The root is an overlay on the cached one, mounted here in a mount
#   namespace of its own (it goes when the container ends), so that the
#   cache stays as it is: nspawn boots a directory or an image, and its
#   --ephemeral copies the whole tree where the file system has no
#   snapshots.
# - With no systemd as the host's PID 1 (a plain container or sandbox
#   here), nspawn cannot ask for a scope unit, so it runs in a cgroup made
#   for it here (--keep-unit); under a host systemd it gets a scope.
# - The container's systemd gets the unified cgroup hierarchy and the
#   bpf() call with the capabilities it needs, for the unit's IP accounting
#   and device policy: on a host that still mounts the version 1
#   controllers, nspawn would give it read-only controllers and no BPF.
cgroups=()
nspawn_args=(--register=no)
if [ ! -d /run/systemd/system ]; then
  while IFS=: read -r _ controllers path; do
    case $controllers in
      "") if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then dir=/sys/fs/cgroup; else dir=/sys/fs/cgroup/unified; fi ;;
      name=systemd) dir=/sys/fs/cgroup/systemd ;;
      *) continue ;;
    esac
    mountpoint -q "$dir" || continue
    cgroups+=("$dir${path%/}/sorvanekit-systemd-test.$$")
  done </proc/self/cgroup
  [ ${#cgroups[@]} -gt 0 ] || skip "no cgroup hierarchy to run a container in"
  mkdir -p "${cgroups[@]}"
  nspawn_args+=(--keep-unit)
fi

launcher=""
pid1=""
cleanup() {
  set +e
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    kill -KILL "$pid1"  # PID 1 of the container: every process in it goes too
  fi
  [ -z "$launcher" ] || wait "$launcher" 2>/dev/null
  for base in "${cgroups[@]}"; do
    [ -d "$base" ] && find "$base" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

booting=$(date +%s)
(
  for base in "${cgroups[@]}"; do echo "$BASHPID" >"$base/cgroup.procs"; done
  # A booted systemd raises its own hard descriptor limit to the kernel's
  # maximum; this one inherits nspawn's, which may be lower.
  ulimit -Hn "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || true
  export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  exec unshare --mount --propagation private -- sh -c '
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/merged" || exit 1
    shift 2
    exec systemd-nspawn "$@"' \
    overlay "$root_cache" "$scratch" "${nspawn_args[@]}" --quiet --console=read-only \
    --capability=CAP_BPF,CAP_NET_ADMIN,CAP_PERFMON --system-call-filter=bpf \
    --directory="$scratch/merged" --boot </dev/null >"$scratch/systemd.log" 2>&1
) &
launcher=$!

failures=0
fail() {
  echo "check-systemd: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "check-systemd: $*" >&2
  [ ! -s "$scratch/systemd.log" ] || tail -n 20 "$scratch/systemd.log" >&2
  exit 1
}
# Waits up to 30 s for a command to succeed.
wait_for() {
  local what=$1 i
  shift
  for ((i = 0; i < 300; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
  return 1
}

# The container's systemd: the child of nspawn (the launcher became it).
find_pid1() {
  pid1=$(awk '{print $1}' "/proc/$launcher/task/$launcher/children" 2>/dev/null)
  [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ]
}
wait_for "systemd to start" find_pid1 || die "systemd did not start"
in_root() { nsenter -t "$pid1" -m -p -r -w "$@"; }
running() { in_root systemctl is-system-running 2>/dev/null | grep -Eqx 'running|degraded'; }
wait_for "systemd to finish booting" running || die "systemd did not boot: $(in_root systemctl is-system-running 2>&1)"
echo "check-systemd: systemd $pid1 up after $(($(date +%s) - booting)) s ($(in_root systemctl --version | head -n1))"

# Three ports outside the ephemeral range that nothing listens on.
listening() {  # PORT: a TCP socket in LISTEN state on it, IPv4 or IPv6
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}
free_port() {  # a port that is not listening and not among the arguments
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    listening $port || [[ " $* " == *" $port "* ]] || { echo $port; return; }
  done
}
plain=$(free_port)
allow=$(free_port "$plain")
local=$(free_port "$plain" "$allow")
plain_unit=sorvanekit@$plain.service
allow_unit=sorvanekit@${allow}w.service
local_unit=sorvanekit@${local}p.service
state=/var/lib/private/sorvanekit

upload() {  # PORT FILE: sends the file's bytes and closes
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  cat "$2" >&3
  exec 3>&-
}
journal_has() {  # UNIT TEXT
  in_root journalctl -q -o cat -u "$1" | grep -F -- "$2" >/dev/null  # not -q: journalctl reads to its end
}
main_pid() { in_root systemctl show -P MainPID "$1"; }
is_active() { [ "$(in_root systemctl is-active "$1")" = active ]; }
is_inactive() { [ "$(in_root systemctl is-active "$1")" = inactive ]; }
new_main_pid() {  # UNIT OLD_PID: active with another main process
  is_active "$1" && [ "$(main_pid "$1")" != "$2" ] && [ "$(main_pid "$1")" != 0 ]
}
same_file() {  # PATH_IN_ROOT HOST_FILE
  in_root cat "$1" | cmp -s - "$2"
}
dpkg_in_root() {  # ARGUMENTS...: dpkg in the root, its output kept for a failure
  in_root dpkg "$@" >"$scratch/dpkg.log" 2>&1 || { fail "dpkg $*: $(cat "$scratch/dpkg.log")"; return 1; }
}

# Install; enable and start a plain and an allow-list instance, and start a
# local-only one without enabling it.
dpkg_in_root -i /root/debs/first.deb || die "could not install the package"
in_root systemctl enable --now "$plain_unit" "$allow_unit" >/dev/null 2>&1 &&
  in_root systemctl start "$local_unit" ||
  die "could not start the instances: $(in_root systemctl status "sorvanekit@*" 2>&1 | tail -n 20)"
for port in "$plain" "$allow" "$local"; do wait_for "port $port to listen" listening "$port"; done
journal_has "$allow_unit" "-i- accepting only connections whitelisted in .yesorvanes on port $allow" ||
  fail "no mode line in the journal of $allow_unit"

# An upload to the plain port lands in the instance's directory, as sent.
head -c 100000 /dev/urandom >"$scratch/payload"
upload "$plain" "$scratch/payload"
wait_for "the finished line" journal_has "$plain_unit" "-i- finished receiving ./sorvane.sorvane"
same_file "$state/$plain/sorvane.sorvane" "$scratch/payload" || fail "$state/$plain/sorvane.sorvane differs from the upload"
journal_has "$plain_unit" "-i- receiving ./sorvane.sorvane from [::ffff:127.0.0.1]:" ||
  fail "no receiving line in the journal of $plain_unit"
in_root grep -q "^\./sorvane\.sorvane: \[::ffff:127\.0\.0\.1\]:[0-9]* via port $plain\$" "$state/$plain/.sorvaneslog" ||
  fail "no log entry in $state/$plain/.sorvaneslog: $(in_root cat "$state/$plain/.sorvaneslog" 2>&1)"

# The allow-list port refuses the peer until .yesorvanes lists it.
printf 'refused\n' >"$scratch/refused"
upload "$allow" "$scratch/refused"
wait_for "the refusal line" journal_has "$allow_unit" "(address not found in .yesorvanes)"
printf '::ffff:127.0.0.1\n' | in_root tee "$state/${allow}w/.yesorvanes" >/dev/null
in_root systemctl restart "$allow_unit"
wait_for "port $allow to listen again" listening "$allow"
printf 'admitted\n' >"$scratch/admitted"
upload "$allow" "$scratch/admitted"
wait_for "the finished line" journal_has "$allow_unit" "-i- finished receiving ./sorvane.sorvane"
same_file "$state/${allow}w/sorvane.sorvane" "$scratch/admitted" || fail "the allow-list upload differs"

# IP accounting counts the instance's traffic.
ingress=$(in_root systemctl show -P IPIngressBytes "$plain_unit")
[[ $ingress =~ ^[0-9]+$ ]] && [ "$ingress" -ge 100000 ] ||
  fail "IPIngressBytes of $plain_unit is '$ingress' after an upload of 100000 bytes"

# The sandbox, seen from the server's process: its own IPC namespace,
# nothing executable but the server and the libraries.
pid=$(main_pid "$plain_unit")
[ "$(in_root readlink "/proc/$pid/ns/ipc")" != "$(in_root readlink /proc/1/ns/ipc)" ] ||
  fail "$plain_unit shares the IPC namespace of PID 1"
# (Read from its mount table: no tool would run in its mount namespace.)
in_root cat "/proc/$pid/mountinfo" >"$scratch/mountinfo"
mount_options() {  # PATH: the options of the mount that holds it, in the server's view
  awk -v p="$1" '
    { m = $5; if (m != "/") m = m "/" }
    index(p "/", m) == 1 && length(m) >= best { best = length(m); options = $6 }
    END { print options }' "$scratch/mountinfo"
}
for path in /usr/bin/sh /etc "$state/$plain" /tmp /var/tmp /dev/shm /run; do
  [[ ,$(mount_options "$path"), == *,noexec,* ]] || fail "$path is executable for $plain_unit"
done
for path in /usr/bin/sorvanekit /usr/libexec/sorvanekit/sorvanekit-start-check \
  "$(in_root readlink -f /lib64/ld-linux-x86-64.so.2 2>/dev/null || echo /usr/lib)"; do
  [[ ,$(mount_options "$path"), != *,noexec,* ]] || fail "$path is not executable for $plain_unit"
done

# Exposure: systemd's own measure of the sandbox.
in_root systemd-analyze security --no-pager "$plain_unit" >"$scratch/security" 2>&1 || true
cat "$scratch/security"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$scratch/security")
if [ -z "$exposure" ]; then
  fail "systemd-analyze security gave no exposure level"
elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
  fail "exposure level $exposure is above $max_exposure"
fi

# Limits: descriptors for many peers, and tasks beyond them.
limits=$(in_root cat "/proc/$pid/limits")
nofile=$(awk '/^Max open files/ {print $4, $5}' <<<"$limits")
# systemd cannot give a service more than its own hard limit; where this
# machine holds the container's below the unit's figure, that is the most.
ceiling=$(awk '/^Max open files/ {print $5}' "/proc/$pid1/limits")
if [ "$ceiling" != unlimited ] && [ "$ceiling" -lt "$expected_nofile" ]; then
  echo "check-systemd: the container's systemd may open at most $ceiling files: expecting that, not $expected_nofile"
  expected_nofile=$ceiling
fi
[ "$nofile" = "$expected_nofile $expected_nofile" ] ||
  fail "Max open files (soft hard) is '$nofile', expected $expected_nofile for both"
tasks=$(in_root systemctl show -P TasksMax "$plain_unit")
[ "$tasks" = "$expected_tasks" ] || fail "TasksMax is '$tasks', expected $expected_tasks"

# Restart policy: a killed server comes back; a rule-file error (status 1)
# leaves the instance failed, with no restart scheduled.
in_root sh -c "kill -KILL $pid"
wait_for "$plain_unit to be restarted after kill -9" new_main_pid "$plain_unit" "$pid"
wait_for "port $plain to listen after the restart" listening "$plain"
printf 'not an address\n' | in_root tee "$state/$plain/.nosorvanes" >/dev/null
in_root systemctl restart "$plain_unit" || true
failed() { [ "$(in_root systemctl is-active "$plain_unit")" = failed ]; }
if wait_for "$plain_unit to fail on a malformed .nosorvanes" failed; then
  [ "$(in_root systemctl show -P ExecMainStatus "$plain_unit")" = 1 ] ||
    fail "exit status is not 1 on a malformed .nosorvanes"
fi
in_root rm "$state/$plain/.nosorvanes"
in_root systemctl reset-failed "$plain_unit"
in_root systemctl start "$plain_unit"
wait_for "port $plain to listen again" listening "$plain"

# Restart policy, every end but status 1: each signal that systemd counts
# as a clean end (which Restart=on-failure leaves stopped) is followed by
# a new start.
running_again() {  # UNIT PORT: started by hand if it is not running
  is_active "$1" && return
  in_root systemctl start "$1"
  wait_for "port $2 to listen again" listening "$2"
}
for signal in HUP INT TERM; do
  pid=$(main_pid "$plain_unit")
  in_root sh -c "kill -$signal $pid"
  if wait_for "$plain_unit to be restarted after kill -$signal" new_main_pid "$plain_unit" "$pid"; then
    wait_for "port $plain to listen after kill -$signal" listening "$plain"
  else
    fail "$plain_unit is $(in_root systemctl is-active "$plain_unit") after kill -$signal"
    running_again "$plain_unit" "$plain"
  fi
done

# An instance that cannot serve is failed, with the reason in its status,
# and not restarted: a mistyped mode letter, and a port that another
# process (here the running plain instance) holds.
mistyped=$(free_port "$plain" "$allow" "$local")W
mistyped_unit=sorvanekit@$mistyped.service
taken_unit=sorvanekit@${plain}p.service
in_root systemctl enable --now "$mistyped_unit" >/dev/null 2>&1 || true
in_root systemctl start "$taken_unit" || true
failed_units() { in_root systemctl --failed --no-legend --plain; }
is_failed() { [ "$(in_root systemctl is-active "$1")" = failed ]; }
for unit in "$mistyped_unit" "$taken_unit"; do
  wait_for "$unit to fail" is_failed "$unit" || continue
  failed_units | grep -q "^$unit " || fail "$unit is not in systemctl --failed: $(failed_units)"
  [ "$(in_root systemctl show -P ExecMainStatus "$unit")" = 1 ] ||
    fail "$unit ended with $(in_root systemctl show -P ExecMainStatus "$unit"), expected status 1"
  [ "$(in_root systemctl show -P NRestarts "$unit")" = 0 ] || fail "$unit was restarted"
done
status_has() {  # UNIT LINE: systemctl status shows the line
  in_root systemctl status --no-pager --lines=20 "$1" >"$scratch/status" 2>&1 || true
  grep -qF -- "$2" "$scratch/status" || fail "systemctl status $1 lacks '$2': $(cat "$scratch/status")"
}
status_has "$mistyped_unit" "-!- could not parse '$mistyped' as a port number"
status_has "$mistyped_unit" "-!- /usr/bin/sorvanekit not started: every argument must be a port that can be bound"
status_has "$taken_unit" "-!- could not bind listener to port $plain: Address already in use (os error 98)"
in_root journalctl -q -o cat -t sorvanekit -g '^-!- ' | grep -xF -- "-!- could not parse '$mistyped' as a port number" >/dev/null ||
  fail "journalctl -t sorvanekit -g '^-!- ' does not find the error of $mistyped_unit"
is_active "$plain_unit" || fail "$plain_unit is $(in_root systemctl is-active "$plain_unit") beside $taken_unit"
in_root systemctl disable "$mistyped_unit" >/dev/null 2>&1
in_root systemctl reset-failed "$mistyped_unit" "$taken_unit"

# Rule files kept in /etc, linked into the instance's directory, are read
# through the link: a peer blocked there is refused.
in_root mkdir -p /etc/sorvanekit
printf '::ffff:127.0.0.1\n' | in_root tee "/etc/sorvanekit/$plain.nosorvanes" >/dev/null
in_root ln -s "/etc/sorvanekit/$plain.nosorvanes" "$state/$plain/.nosorvanes"
in_root systemctl restart "$plain_unit"
wait_for "port $plain to listen with the linked block file" listening "$plain"
refusals() { in_root journalctl -q -o cat -u "$plain_unit" | grep -cF -- "(address found in .nosorvanes)"; }
refused_at_least() { [ "$(refusals)" -ge "$1" ]; }
upload "$plain" "$scratch/refused"
wait_for "the refusal through the linked .nosorvanes" refused_at_least 1

# SIGPIPE, which the server ignores, does not end it: the refusal of a
# peer that comes after the signal is its, from the same process.
pid=$(main_pid "$plain_unit")
in_root sh -c "kill -PIPE $pid"
upload "$plain" "$scratch/refused"
wait_for "a refusal after kill -PIPE" refused_at_least 2
[ "$(main_pid "$plain_unit")" = "$pid" ] && is_active "$plain_unit" ||
  fail "$plain_unit did not keep running through kill -PIPE"
in_root rm "$state/$plain/.nosorvanes"
in_root systemctl restart "$plain_unit"
wait_for "port $plain to listen again" listening "$plain"

# The journal: every line at priority info, the errors found by their
# prefix, as the manual says. (An entry whose _SYSTEMD_UNIT is the
# instance is one the server wrote.)
priorities=$(in_root journalctl -q -o json "_SYSTEMD_UNIT=$plain_unit" "_SYSTEMD_UNIT=$allow_unit" |
  grep -o '"PRIORITY":"[0-9]"' | sort | uniq -c | tr -s ' \n' ' ')
[[ $priorities =~ ^\ ?[0-9]+\ \"PRIORITY\":\"6\"\ ?$ ]] ||
  fail "the console lines in the journal have the priorities (count, value): $priorities"
in_root journalctl -q -o cat -u "$plain_unit" -g '^-!- ' | grep -xF -- "-!- could not parse 'not an address' in .nosorvanes as an IP address" >/dev/null ||
  fail "journalctl -g '^-!- ' does not find the rule-file error of $plain_unit"
in_root journalctl -q -o cat -u "$allow_unit" -g '^-x- ' | grep -- '^-x- connection refused for ' >/dev/null ||
  fail "journalctl -g '^-x- ' does not find the refusal of $allow_unit"

# Remove and reinstall: the enabled instances come back, the merely
# started one does not; the enable links and the files stay meanwhile.
dpkg_in_root -r sorvanekit
for port in "$plain" "$allow" "$local"; do listening "$port" && fail "port $port still listening after remove"; done
for unit in "$plain_unit" "$allow_unit"; do
  in_root test -L "/etc/systemd/system/multi-user.target.wants/$unit" || fail "enable link of $unit removed by remove"
done
dpkg_in_root -i /root/debs/first.deb
for unit in "$plain_unit" "$allow_unit"; do wait_for "$unit to start with the reinstall" is_active "$unit"; done
is_inactive "$local_unit" || fail "$local_unit, not enabled, is $(in_root systemctl is-active "$local_unit") after the reinstall"
in_root test -s "$state/$plain/sorvane.sorvane" || fail "the received file went with the remove"

# Upgrade: the running instances, enabled or not, are restarted on the new
# binary; an enabled one that was stopped is started.
in_root systemctl start "$local_unit"
in_root systemctl stop "$allow_unit"
wait_for "port $plain to listen" listening "$plain"
wait_for "port $local to listen" listening "$local"
before_plain=$(main_pid "$plain_unit")
before_local=$(main_pid "$local_unit")
dpkg_in_root -i /root/debs/upgrade.deb
[ "$(in_root dpkg-query -W -f='${Version}' sorvanekit)" = "$upgrade_version" ] || fail "not upgraded to $upgrade_version"
wait_for "$plain_unit to be restarted by the upgrade" new_main_pid "$plain_unit" "$before_plain"
wait_for "$local_unit to be restarted by the upgrade" new_main_pid "$local_unit" "$before_local"
wait_for "$allow_unit, enabled, to be started by the upgrade" is_active "$allow_unit"
for port in "$plain" "$allow" "$local"; do wait_for "port $port to listen after the upgrade" listening "$port"; done
upload "$plain" "$scratch/admitted"
wait_for "an upload after the upgrade" in_root test -s "$state/$plain/$plain/sorvane1.sorvane"

# Socket activation. Four clients upload 100 bytes each in a loop
# (restart_peers) while an instance is restarted 10 times, and while the
# package is upgraded, first as a plain service that binds its port itself,
# then with its socket unit, which holds the port meanwhile. Counted:
# connection attempts refused, uploads reset, and uploads whose client saw
# a clean close but whose file is not stored whole. With the socket unit no
# attempt may be refused; in either mode every acknowledged upload must be
# stored.
acknowledged_so_far() { cat "$1" 2>/dev/null || echo 0; }
at_least() { [ "$(acknowledged_so_far "$1")" -ge "$2" ]; }
under_load() {  # PORT INSTANCE LABEL TIMES COMMAND...: the figures in $scratch/figures.LABEL
  local port=$1 instance=$2 label=$3 times=$4 i peers progress=$scratch/progress.$3
  shift 4
  "$restart_peers" --port="$port" --clients=4 --stored="/proc/$pid1/root$state/$instance" \
    --progress="$progress" >"$scratch/figures.$label" &
  peers=$!
  # (A failure stops the run, never the script: the peers must be stopped.)
  wait_for "uploads before $label" at_least "$progress" 50 || true
  for ((i = 1; i <= times; i++)); do
    "$@" || { fail "$label: '$*' failed"; break; }
    # Each time, uploads stored again before the next.
    wait_for "uploads after $label $i" at_least "$progress" $(($(acknowledged_so_far "$progress") + 50)) || break
  done
  kill -TERM "$peers"
  wait "$peers" || fail "restart_peers failed in $label"
  echo "check-systemd: $label: $(cat "$scratch/figures.$label")"
}
# systemd refuses a sixth start within 10 s (its default start limit);
# the restarts here come faster than an operator's would.
restart_instance() {  # UNIT
  in_root systemctl reset-failed "$1" && in_root systemctl restart "$1"
}
figure() {  # LABEL NAME
  awk -v name="$2" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }' "$scratch/figures.$1"
}
judge() {  # LABEL REFUSED_ALLOWED(yes|no)
  local unstored refused
  unstored=$(figure "$1" unstored)
  refused=$(figure "$1" refused)
  [ "$unstored" = 0 ] || fail "$1: $unstored uploads acknowledged but not stored whole"
  [ "$2" = yes ] || [ "$refused" = 0 ] || fail "$1: $refused connection attempts refused with the socket unit"
  [ -n "$(figure "$1" acknowledged)" ] && [ "$(figure "$1" acknowledged)" -gt 0 ] || fail "$1: no upload acknowledged"
}

# The plain service: the port is closed between the stop and the start.
bare=$(free_port "$plain" "$allow" "$local")
bare_unit=sorvanekit@$bare.service
in_root systemctl start "$bare_unit"
wait_for "port $bare to listen" listening "$bare"
under_load "$bare" "$bare" "restarts, plain service" 10 restart_instance "$bare_unit"
under_load "$bare" "$bare" "upgrade, plain service" 1 dpkg_in_root -i /root/debs/upgrade2.deb
judge "restarts, plain service" yes
judge "upgrade, plain service" yes
in_root systemctl stop "$bare_unit"

# With the socket unit, both enabled and started together: systemd starts
# the socket first, and the service gets it instead of binding the port.
held=$(free_port "$plain" "$allow" "$local" "$bare")
held_unit=sorvanekit@$held.service
held_socket=sorvanekit@$held.socket
in_root systemctl enable --now "$held_socket" "$held_unit" >/dev/null 2>&1 ||
  fail "could not enable $held_socket and $held_unit: $(in_root systemctl status "$held_socket" "$held_unit" 2>&1 | tail -n 20)"
wait_for "port $held to listen" listening "$held"
wait_for "$held_unit to run" is_active "$held_unit"
socket_since=$(in_root systemctl show -P ActiveEnterTimestampMonotonic "$held_socket")
under_load "$held" "$held" "restarts, socket unit" 10 restart_instance "$held_unit"
under_load "$held" "$held" "upgrade, socket unit" 1 dpkg_in_root -i /root/debs/upgrade3.deb
judge "restarts, socket unit" no
judge "upgrade, socket unit" no
journal_has "$held_unit" "could not bind" && fail "$held_unit bound its port itself: $(in_root journalctl -q -o cat -u "$held_unit" -g 'could not bind' | head -n 3)"
[ "$(in_root systemctl show -P ActiveEnterTimestampMonotonic "$held_socket")" = "$socket_since" ] ||
  fail "$held_socket was restarted by the restarts or the upgrade"

# The service stopped, the socket stays and its next peer starts the
# service again. The socket stopped, the running service keeps serving on
# its copy; restarted without it, the service binds the port itself.
stored_in() {  # INSTANCE TEXT: a file of the instance holds the line
  in_root grep -rqxF -- "$2" "$state/$1"
}
in_root systemctl stop "$held_unit" 2>/dev/null
is_inactive "$held_unit" || fail "$held_unit is $(in_root systemctl is-active "$held_unit") after its stop"
listening "$held" || fail "port $held not listening with $held_unit stopped and $held_socket active"
printf 'started by its socket\n' >"$scratch/activated"
upload "$held" "$scratch/activated"
wait_for "$held_unit to be started by a peer" is_active "$held_unit"
wait_for "the upload that started $held_unit" stored_in "$held" "started by its socket"
in_root systemctl stop "$held_socket" 2>/dev/null
is_active "$held_unit" || fail "$held_unit stopped with its socket"
printf 'after the socket stopped\n' >"$scratch/socket-stopped"
upload "$held" "$scratch/socket-stopped"
wait_for "an upload with $held_socket stopped" stored_in "$held" "after the socket stopped"
in_root systemctl restart "$held_unit"
wait_for "port $held to listen, bound by $held_unit" listening "$held"
printf 'bound by the service\n' >"$scratch/self-bound"
upload "$held" "$scratch/self-bound"
wait_for "an upload to the port $held_unit bound" stored_in "$held" "bound by the service"
in_root systemctl stop "$held_unit"
in_root systemctl start "$held_socket" "$held_unit"
wait_for "$held_unit to run on its socket again" is_active "$held_unit"

# The allow-list and local-only socket units start the instance of their
# mode at the first peer; the local-only one listens on 127.0.0.1 alone.
allow_socket_port=$(free_port "$plain" "$allow" "$local" "$bare" "$held")
local_socket_port=$(free_port "$plain" "$allow" "$local" "$bare" "$held" "$allow_socket_port")
in_root systemctl enable --now "sorvanekit-w@$allow_socket_port.socket" "sorvanekit-p@$local_socket_port.socket" >/dev/null 2>&1 ||
  fail "could not enable the allow-list and local-only socket units"
wait_for "port $allow_socket_port to listen" listening "$allow_socket_port"
wait_for "port $local_socket_port to listen" listening "$local_socket_port"
awk -v p=":$(printf '%04X' "$local_socket_port")" '$4 == "0A" && substr($2, length($2) - 4) == p { print $2 }' \
  /proc/net/tcp /proc/net/tcp6 | grep -qvx "0100007F:$(printf '%04X' "$local_socket_port")" &&
  fail "sorvanekit-p@$local_socket_port.socket listens elsewhere than on 127.0.0.1"
upload "$allow_socket_port" "$scratch/refused"
wait_for "the refusal by sorvanekit@${allow_socket_port}w.service" \
  journal_has "sorvanekit@${allow_socket_port}w.service" "(address not found in .yesorvanes)"
printf 'local, started by its socket\n' >"$scratch/local-activated"
upload "$local_socket_port" "$scratch/local-activated"
wait_for "the upload to sorvanekit@${local_socket_port}p.service" stored_in "${local_socket_port}p" "local, started by its socket"
journal_has "sorvanekit@${local_socket_port}p.service" "-i- accepting only local connections on port $local_socket_port" ||
  fail "no mode line in the journal of sorvanekit@${local_socket_port}p.service"

# Remove stops the socket units as well, and keeps their links; the
# reinstall starts the enabled ones again, before the instances.
socket_units=("$held_socket" "sorvanekit-w@$allow_socket_port.socket" "sorvanekit-p@$local_socket_port.socket")
dpkg_in_root -r sorvanekit
for port in "$held" "$allow_socket_port" "$local_socket_port"; do
  listening "$port" && fail "port $port still listening after remove"
done
for unit in "${socket_units[@]}"; do
  in_root test -L "/etc/systemd/system/sockets.target.wants/$unit" || fail "enable link of $unit removed by remove"
done
dpkg_in_root -i /root/debs/upgrade3.deb
for unit in "${socket_units[@]}"; do wait_for "$unit to listen again with the reinstall" is_active "$unit"; done
wait_for "$held_unit to start with the reinstall" is_active "$held_unit"
journal_has "$held_unit" "could not bind" && fail "$held_unit bound its port itself after the reinstall"
# The local-only instance, started but not enabled, went with the remove;
# the checks that follow use it.
in_root systemctl start "$local_unit"
wait_for "port $local to listen again" listening "$local"

# The clean-up example for systemd-tmpfiles, with its age of 30 days: old
# message files go, recent ones, the rule files and the log stay; a peer
# still connected but silent loses its file (the manual says so); a removed
# number is handed out again, lowest first.
for i in 1 2 3; do
  upload "$local" "$scratch/admitted"
  wait_for "upload $i to port $local" journal_has "$local_unit" "-i- finished receiving $([ $i = 1 ] && echo ./sorvane.sorvane || echo "$local/sorvane$((i - 1)).sorvane")"
done
exec 4<>"/dev/tcp/127.0.0.1/$local"  # silent: sorvane3, held open
printf 'before\n' >&4
wait_for "the held upload" in_root test -s "$state/${local}p/$local/sorvane3.sorvane"
old() { in_root touch -m -d '40 days ago' "$@"; }
old "$state/${local}p/$local/sorvane1.sorvane" "$state/${local}p/$local/sorvane3.sorvane" \
  "$state/${local}p/.sorvaneslog" "$state/${allow}w/.yesorvanes" "$state/${allow}w/sorvane.sorvane"
in_root touch -m -d '20 days ago' "$state/${local}p/$local/sorvane2.sorvane"
in_root cp /usr/share/doc/sorvanekit/examples/sorvanekit.tmpfiles /etc/tmpfiles.d/sorvanekit.conf
in_root systemd-tmpfiles --clean /etc/tmpfiles.d/sorvanekit.conf >"$scratch/tmpfiles.log" 2>&1 ||
  fail "systemd-tmpfiles --clean failed: $(cat "$scratch/tmpfiles.log")"
for path in "${local}p/$local/sorvane1.sorvane" "${local}p/$local/sorvane3.sorvane" "${allow}w/sorvane.sorvane"; do
  in_root test -e "$state/$path" && fail "$path, 40 days old, left by systemd-tmpfiles --clean"
done
for path in "${local}p/$local/sorvane2.sorvane" "${local}p/sorvane.sorvane" "${local}p/.sorvaneslog" \
  "${allow}w/.yesorvanes" "$plain/$plain/sorvane1.sorvane"; do
  in_root test -e "$state/$path" || fail "$path removed by systemd-tmpfiles --clean"
done
printf 'after\n' >&4
exec 4>&-
wait_for "the held upload to finish" journal_has "$local_unit" "-i- finished receiving $local/sorvane3.sorvane"
in_root test -e "$state/${local}p/$local/sorvane3.sorvane" && fail "the removed file of a held upload came back"
upload "$local" "$scratch/payload"
wait_for "an upload after the clean-up" in_root test -s "$state/${local}p/$local/sorvane1.sorvane"
same_file "$state/${local}p/$local/sorvane1.sorvane" "$scratch/payload" ||
  fail "the upload after the clean-up is not in the lowest free name, $local/sorvane1.sorvane"

# Purge: no process, unit or enable link is left; the received files are
# the operator's and stay, and so do their drop-ins and the rule files in
# /etc: the purge names each.
dropin=/etc/systemd/system/sorvanekit@drop.service.d
in_root mkdir -p "$dropin"
printf '[Service]\nEnvironment="SORVANEKIT_PORTS=%s"\n' "$plain" | in_root tee "$dropin/ports.conf" >/dev/null
dpkg_in_root --purge sorvanekit
for path in "$state" /etc/sorvanekit "$dropin"; do
  grep -qx "  $path" "$scratch/dpkg.log" || fail "the purge does not name $path: $(cat "$scratch/dpkg.log")"
  in_root test -e "$path" || fail "$path removed by the purge"
done
active=$(in_root systemctl list-units --no-legend --plain --state=active,activating,deactivating,reloading 'sorvanekit@*')
[ -z "$active" ] || fail "instances still running after purge: $active"
for port in "$plain" "$allow" "$local"; do listening "$port" && fail "port $port still listening after purge"; done
links=$(in_root find /etc/systemd/system -type l -name 'sorvanekit@*')
[ -z "$links" ] || fail "enable links left after purge: $links"
for path in /lib/systemd/system/sorvanekit@.service /usr/bin/sorvanekit; do
  if in_root test -e "$path" || in_root test -L "$path"; then fail "$path left after purge"; fi
done
in_root test -d "$state" || fail "$state (the received files) removed by purge"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' sorvanekit 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "sorvanekit is '$status' after purge"

# Purge: no socket unit listens or is linked any more.
active=$(in_root systemctl list-units --no-legend --plain --state=active,activating,deactivating,listening 'sorvanekit*.socket')
[ -z "$active" ] || fail "socket units still active after purge: $active"
for port in "$held" "$allow_socket_port" "$local_socket_port"; do listening "$port" && fail "port $port still listening after purge"; done
links=$(in_root find /etc/systemd/system -name 'sorvanekit*.socket')
[ -z "$links" ] || fail "socket unit links left after purge: $links"

# The package's own test (debian/tests), run by autopkgtest on this
# system: it installs the package with its dependencies and runs the test
# as Debian's test infrastructure would.
echo "check-systemd: autopkgtest $(basename "$deb") $(basename "$dsc")"
if ! in_root autopkgtest --no-built-binaries /root/debs/first.deb /root/source// -- null >"$scratch/autopkgtest.log" 2>&1; then
  cat "$scratch/autopkgtest.log" >&2
  fail "autopkgtest failed"
fi
grep -E '^upload +' "$scratch/autopkgtest.log" || fail "autopkgtest ran no test upload: $(tail -n 20 "$scratch/autopkgtest.log")"

echo "check-systemd: test took $(($(date +%s) - began)) s"
if [ $failures -gt 0 ]; then
  echo "check-systemd: $failures failure(s)" >&2
  exit 1
fi
echo "check-systemd: passed"

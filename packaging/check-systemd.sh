#!/usr/bin/env bash
# Runs the Debian package under a real systemd: a minimal Debian 12 root
# (debootstrap, cached between runs) booted with systemd as PID 1 of its
# own PID, mount and cgroup namespaces, sharing the host's network, and
# driven with nsenter. Installs the package, starts a plain and an
# allow-list instance, uploads to them over loopback, and checks the files,
# the journal, the limits, the restart policy, an upgrade and a purge.
#   packaging/check-systemd.sh [DEB]     (default: build/deb/sorvanekit_*.deb)
# Skips (status 0, with a message) where it cannot run: not root, no
# namespaces, no debootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."

# The limits the unit sets for many concurrent peers.
expected_nofile=65536
expected_tasks=40960

skip() {
  echo "check-systemd: skipped: $*"
  exit 0
}

deb=${1:-}
if [ -z "$deb" ]; then
  debs=(build/deb/sorvanekit_*.deb)
  deb=${debs[0]}
fi
[ -f "$deb" ] || { echo "check-systemd: no package $deb (run packaging/check-deb.sh first)" >&2; exit 1; }
deb=$(realpath "$deb")

[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in unshare nsenter debootstrap chroot; do
  command -v $tool >/dev/null || skip "needs $tool"
done
unshare --pid --fork --mount --cgroup true 2>/dev/null || skip "no PID, mount or cgroup namespaces here"

# The root, made once per include list and kept.
release=bookworm
include=systemd,systemd-sysv,dbus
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

# A second build with a higher version, for the upgrade.
version=$(dpkg-deb -f "$deb" Version)
upgrade_version=$version+upgrade1
cp "$deb" "$scratch/upper/root/debs/first.deb"
packaging/build-deb.sh "$scratch/upgrade" "$upgrade_version" >/dev/null
cp "$scratch"/upgrade/sorvanekit_*.deb "$scratch/upper/root/debs/upgrade.deb"

# One fresh cgroup per hierarchy, below the one this shell is in: "outer"
# holds the unshare process that waits, "inner" the container's systemd.
cgroups=()
mounts=()  # per hierarchy: "TYPE OPTIONS DIR" for the container
while IFS=: read -r _ controllers path; do
  if [ -z "$controllers" ]; then
    if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then dir=/sys/fs/cgroup; sub=""; else dir=/sys/fs/cgroup/unified; sub=unified; fi
    mounts+=("cgroup2 rw $sub")
  else
    sub=${controllers#name=}
    dir=/sys/fs/cgroup/$sub
    if [[ $controllers == name=* ]]; then mounts+=("cgroup none,$controllers $sub"); else mounts+=("cgroup $controllers $sub"); fi
  fi
  mountpoint -q "$dir" || { unset 'mounts[-1]'; continue; }
  base=$dir${path%/}/sorvanekit-systemd-test.$$
  mkdir -p "$base/outer" "$base/inner"
  if [ -f "$base/cpuset.cpus" ]; then  # a cpuset (v1) admits no task until it has processors and memory
    for d in "$base" "$base/outer" "$base/inner"; do
      cat "$(dirname "$d")/cpuset.cpus" >"$d/cpuset.cpus"
      cat "$(dirname "$d")/cpuset.mems" >"$d/cpuset.mems"
    done
  fi
  cgroups+=("$base")
done </proc/self/cgroup
[ ${#cgroups[@]} -gt 0 ] || skip "no cgroup hierarchy to make a container's cgroups in"

launcher=""
pid1=""
cleanup() {
  set +e
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    kill -KILL "$pid1"  # PID 1 of the namespace: every process in it goes too
  fi
  [ -z "$launcher" ] || wait "$launcher" 2>/dev/null
  for base in "${cgroups[@]}"; do
    [ -d "$base" ] && find "$base" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Inside the new namespaces: the root as an overlay on the cached one (the
# cache stays as it is), fresh proc, sys, cgroup file systems, /run and
# /tmp, then systemd.
container_setup() {
  for base in "${cgroups[@]}"; do echo 0 >"$base/inner/cgroup.procs"; done
  exec unshare --cgroup -- bash -c '
    set -e
    r=$1; shift
    mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$r"
    shift 2
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    first=1
    for m in "$@"; do
      set -- $m
      if [ -z "${3:-}" ]; then mount -t cgroup2 none "$r/sys/fs/cgroup"; continue; fi
      if [ $first = 1 ]; then mount -t tmpfs -o mode=0755 tmpfs "$r/sys/fs/cgroup"; first=0; fi
      mkdir -p "$r/sys/fs/cgroup/$3"
      mount -t "$1" -o "$2" cgroup "$r/sys/fs/cgroup/$3"
    done
    mount -t tmpfs -o mode=0755 tmpfs "$r/run"
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
    exec chroot "$r" env container=docker /lib/systemd/systemd --system' \
    setup "$scratch/merged" "$scratch" "$root_cache" "${mounts[@]}" >"$scratch/systemd.log" 2>&1
}
(
  for base in "${cgroups[@]}"; do echo 0 >"$base/outer/cgroup.procs"; done
  # A booted systemd raises its own hard descriptor limit to the kernel's
  # maximum; this one inherits ours, which may be lower.
  ulimit -Hn "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || true
  exec unshare --pid --fork --mount --propagation private -- bash -c "$(declare -p cgroups mounts scratch root_cache); $(declare -f container_setup); container_setup"
) 2>"$scratch/launcher.log" &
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

# systemd: the child of the unshare process that waits (the launcher
# subshell became it).
find_pid1() {
  pid1=$(awk '{print $1}' "/proc/$launcher/task/$launcher/children" 2>/dev/null)
  [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ]
}
wait_for "systemd to start" find_pid1 || die "systemd did not start"
in_root() { nsenter -t "$pid1" -m -p -r -w "$@"; }
running() { in_root systemctl is-system-running 2>/dev/null | grep -Eqx 'running|degraded'; }
wait_for "systemd to finish booting" running || die "systemd did not boot: $(in_root systemctl is-system-running 2>&1)"
echo "check-systemd: systemd $pid1 up after $(($(date +%s) - began)) s"

# Two ports outside the ephemeral range that nothing listens on.
listening() {  # PORT: a TCP socket in LISTEN state on it, IPv4 or IPv6
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    listening $port || { echo $port; return; }
  done
}
plain=$(free_port)
allow=$(free_port)
[ "$allow" != "$plain" ] || allow=$((plain + 1))
state=/var/lib/private/sorvanekit

upload() {  # PORT FILE: sends the file's bytes and closes
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  cat "$2" >&3
  exec 3>&-
}
journal_has() {  # UNIT TEXT
  in_root journalctl -q -o cat -u "$1" | grep -qF -- "$2"
}
main_pid() { in_root systemctl show -P MainPID "$1"; }
is_active() { [ "$(in_root systemctl is-active "$1")" = active ]; }
new_main_pid() {  # UNIT OLD_PID: active with another main process
  is_active "$1" && [ "$(main_pid "$1")" != "$2" ] && [ "$(main_pid "$1")" != 0 ]
}
same_file() {  # PATH_IN_ROOT HOST_FILE
  in_root cat "$1" | cmp -s - "$2"
}

# Install, and start a plain and an allow-list instance.
in_root dpkg -i /root/debs/first.deb >"$scratch/dpkg.log" 2>&1 || die "dpkg -i failed: $(cat "$scratch/dpkg.log")"
in_root systemctl enable --now "sorvanekit@$plain.service" "sorvanekit@${allow}w.service" >/dev/null 2>&1 ||
  die "could not start the instances: $(in_root systemctl status "sorvanekit@*" 2>&1 | tail -n 20)"
wait_for "port $plain to listen" listening "$plain"
wait_for "port $allow to listen" listening "$allow"
journal_has "sorvanekit@${allow}w.service" "-i- accepting only connections whitelisted in .yesorvanes on port $allow" ||
  fail "no mode line in the journal of sorvanekit@${allow}w"

# An upload to the plain port lands in the instance's directory, as sent.
head -c 100000 /dev/urandom >"$scratch/payload"
upload "$plain" "$scratch/payload"
wait_for "the finished line" journal_has "sorvanekit@$plain.service" "-i- finished receiving ./sorvane.sorvane"
same_file "$state/$plain/sorvane.sorvane" "$scratch/payload" || fail "$state/$plain/sorvane.sorvane differs from the upload"
journal_has "sorvanekit@$plain.service" "-i- receiving ./sorvane.sorvane from [::ffff:127.0.0.1]:" ||
  fail "no receiving line in the journal of sorvanekit@$plain"
in_root grep -q "^\./sorvane\.sorvane: \[::ffff:127\.0\.0\.1\]:[0-9]* via port $plain\$" "$state/$plain/.sorvaneslog" ||
  fail "no log entry in $state/$plain/.sorvaneslog: $(in_root cat "$state/$plain/.sorvaneslog" 2>&1)"

# The allow-list port refuses the peer until .yesorvanes lists it.
printf 'refused\n' >"$scratch/refused"
upload "$allow" "$scratch/refused"
wait_for "the refusal line" journal_has "sorvanekit@${allow}w.service" "(address not found in .yesorvanes)"
printf '::ffff:127.0.0.1\n' | in_root tee "$state/${allow}w/.yesorvanes" >/dev/null
in_root systemctl restart "sorvanekit@${allow}w.service"
wait_for "port $allow to listen again" listening "$allow"
printf 'admitted\n' >"$scratch/admitted"
upload "$allow" "$scratch/admitted"
wait_for "the finished line" journal_has "sorvanekit@${allow}w.service" "-i- finished receiving ./sorvane.sorvane"
same_file "$state/${allow}w/sorvane.sorvane" "$scratch/admitted" || fail "the allow-list upload differs"
in_root find "$state/${allow}w" -name '*.sorvane' | grep -q . || fail "no file under $state/${allow}w"

# Limits: descriptors for many peers, and tasks beyond them.
pid=$(main_pid "sorvanekit@$plain.service")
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
tasks=$(in_root systemctl show -P TasksMax "sorvanekit@$plain.service")
[ "$tasks" = "$expected_tasks" ] || fail "TasksMax is '$tasks', expected $expected_tasks"

# Restart policy: a killed server comes back; a rule-file error (status 1)
# leaves the instance failed, with no restart scheduled.
in_root sh -c "kill -KILL $pid"
wait_for "sorvanekit@$plain to be restarted after kill -9" new_main_pid "sorvanekit@$plain.service" "$pid"
wait_for "port $plain to listen after the restart" listening "$plain"
printf 'not an address\n' | in_root tee "$state/$plain/.nosorvanes" >/dev/null
in_root systemctl restart "sorvanekit@$plain.service" || true
failed() { [ "$(in_root systemctl is-active "sorvanekit@$plain.service")" = failed ]; }
if wait_for "sorvanekit@$plain to fail on a malformed .nosorvanes" failed; then
  [ "$(in_root systemctl show -P ExecMainStatus "sorvanekit@$plain.service")" = 1 ] ||
    fail "exit status is not 1 on a malformed .nosorvanes"
fi
in_root rm "$state/$plain/.nosorvanes"
in_root systemctl reset-failed "sorvanekit@$plain.service"
in_root systemctl start "sorvanekit@$plain.service"
wait_for "port $plain to listen again" listening "$plain"

# Upgrade: the running instances are restarted on the new binary.
before_plain=$(main_pid "sorvanekit@$plain.service")
before_allow=$(main_pid "sorvanekit@${allow}w.service")
in_root dpkg -i /root/debs/upgrade.deb >"$scratch/dpkg.log" 2>&1 || fail "upgrade failed: $(cat "$scratch/dpkg.log")"
[ "$(in_root dpkg-query -W -f='${Version}' sorvanekit)" = "$upgrade_version" ] || fail "not upgraded to $upgrade_version"
wait_for "sorvanekit@$plain to be restarted by the upgrade" new_main_pid "sorvanekit@$plain.service" "$before_plain"
wait_for "sorvanekit@${allow}w to be restarted by the upgrade" new_main_pid "sorvanekit@${allow}w.service" "$before_allow"
wait_for "port $plain to listen after the upgrade" listening "$plain"
upload "$plain" "$scratch/admitted"
wait_for "an upload after the upgrade" in_root test -s "$state/$plain/$plain/sorvane1.sorvane"

# Purge: no process, unit or enable link is left; the received files are
# the operator's and stay.
in_root dpkg --purge sorvanekit >"$scratch/dpkg.log" 2>&1 || fail "purge failed: $(cat "$scratch/dpkg.log")"
active=$(in_root systemctl list-units --no-legend --plain --state=active,activating,deactivating,reloading 'sorvanekit@*')
[ -z "$active" ] || fail "instances still running after purge: $active"
listening "$plain" && fail "port $plain still listening after purge"
links=$(in_root find /etc/systemd/system -name 'sorvanekit@*')
[ -z "$links" ] || fail "enable links left after purge: $links"
for path in /lib/systemd/system/sorvanekit@.service /usr/bin/sorvanekit; do
  if in_root test -e "$path" || in_root test -L "$path"; then fail "$path left after purge"; fi
done
in_root test -d "$state" || fail "$state (the received files) removed by purge"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' sorvanekit 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "sorvanekit is '$status' after purge"

echo "check-systemd: test took $(($(date +%s) - began)) s"
if [ $failures -gt 0 ]; then
  echo "check-systemd: $failures failure(s)" >&2
  exit 1
fi
echo "check-systemd: passed"

#!/usr/bin/env bash
# A Debian unstable root with the distribution's VirtualBox package, for tests on the real
# VBoxManage (no kernel driver can be loaded there, so no VM ever runs).
#
#   scripts/real-vbox-root.sh make            make the root once and cache it (the default)
#   scripts/real-vbox-root.sh run CMD [ARG..] run CMD inside the root (/proc, /dev, /sys bound)
#   scripts/real-vbox-root.sh shell           an interactive shell inside the root
#   scripts/real-vbox-root.sh path            print where the root is
#   scripts/real-vbox-root.sh clean           remove the cached root
#
# The root lives in $DRAVIK_REAL_VBOX_ROOT (default ~/.cache/dravik/real-vbox-root), never in
# the repository. The mirror is the one this machine's apt uses ($DRAVIK_DEBIAN_MIRROR overrides).
# Exit status: that of CMD for `run`; 3 when the root cannot be made or used, after one line
# "real-vbox-root: cannot ...: REASON" on stderr.
#
# `run` binds the host's /proc, /dev and /sys in a private mount namespace, so the binds are gone
# when the command ends whatever way it ends; a trap also unmounts them and stops the VirtualBox
# service processes that the command left running inside the root (VBoxSVC waits a few seconds
# for new clients before it exits on its own).
set -uo pipefail

ROOT=${DRAVIK_REAL_VBOX_ROOT:-${HOME:-/root}/.cache/dravik/real-vbox-root}
READY=$ROOT/.dravik-ready
PACKAGES=(virtualbox virtualbox-source)
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false -o Dpkg::Use-Pty=0)

say() { echo "real-vbox-root: $*" >&2; }
cannot() {
  echo "real-vbox-root: cannot $1: $2" >&2
  exit 3
}

mirror() {
  if [ -n "${DRAVIK_DEBIAN_MIRROR:-}" ]; then
    echo "$DRAVIK_DEBIAN_MIRROR"
    return
  fi
  local m=""
  # deb822 sources first, then one-line sources; the first Debian archive that is not security.
  m=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' |
    grep -v security | grep '/debian/*$' | head -1)
  if [ -z "$m" ]; then
    m=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '{for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; break}}' |
      grep -v security | grep '/debian/*$' | head -1)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# The VirtualBox service processes running with ROOT as their root directory: only those that a
# command inside this root started.
root_daemons() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$r" = "$ROOT" ] || continue
    case "$(cat "$p/comm" 2>/dev/null)" in
      VBoxSVC | VBoxXPCOMIPCD | VBoxNetDHCP | VBoxNetNAT | VBoxHeadless) echo "${p#/proc/}" ;;
    esac
  done
}

stop_daemons() {
  local pids
  pids=$(root_daemons)
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(root_daemons)
    [ -z "$pids" ] && return 0
    sleep 0.2
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
  return 0
}

make_root() {
  if [ -f "$READY" ]; then
    say "root ready at $ROOT ($(cat "$READY"))"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || cannot "make the root" "not root (debootstrap, chroot and mounts need root)"
  local t0 m tmp
  t0=$(date +%s)
  m=$(mirror)
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq debootstrap >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq debootstrap >/dev/null 2>&1; } ||
      cannot "make the root" "debootstrap is not installed and apt-get could not install it"
  fi
  tmp=$ROOT.partial
  rm -rf "$tmp"
  mkdir -p "$(dirname "$ROOT")" || cannot "make the root" "cannot create $(dirname "$ROOT")"
  say "debootstrap --variant=minbase --components=main,contrib sid $tmp $m"
  if ! debootstrap --variant=minbase --components=main,contrib sid "$tmp" "$m" \
    >"$ROOT.debootstrap.log" 2>&1; then
    local why
    why=$(grep -E '^(E|W): ' "$ROOT.debootstrap.log" | tail -1)
    rm -rf "$tmp"
    cannot "make the root" "debootstrap failed (no registry?): ${why:-see $ROOT.debootstrap.log}"
  fi
  # The package lists of sid can be older than their Valid-Until when served from a snapshot.
  printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\n' \
    >"$tmp/etc/apt/apt.conf.d/99dravik-no-date-check"
  say "apt-get install --no-install-recommends ${PACKAGES[*]} (in the root)"
  if ! in_root "$tmp" sh -c "export DEBIAN_FRONTEND=noninteractive; \
      apt-get ${APT_OPTS[*]} update -qq && \
      apt-get ${APT_OPTS[*]} install -y -q --no-install-recommends ${PACKAGES[*]}" \
    >"$ROOT.apt.log" 2>&1; then
    local why
    why=$(grep -E '^E: |unmet dependencies|Depends:' "$ROOT.apt.log" | head -2 | tr '\n' ' ')
    rm -rf "$tmp"
    cannot "make the root" "${PACKAGES[*]} not installable today: ${why:-see $ROOT.apt.log}"
  fi
  in_root "$tmp" apt-get clean >/dev/null 2>&1
  local version
  version=$(in_root "$tmp" VBoxManage --version 2>/dev/null | grep -v '^WARNING\|^$\|^ ' | tail -1)
  stop_daemons_in "$tmp"
  [ -n "$version" ] || cannot "make the root" "VBoxManage installed but does not answer --version"
  rm -rf "$ROOT"
  mv "$tmp" "$ROOT"
  echo "virtualbox $version" >"$READY"
  say "root ready at $ROOT (virtualbox $version) in $(($(date +%s) - t0)) s"
}

stop_daemons_in() {
  local saved=$ROOT
  ROOT=$1
  stop_daemons
  ROOT=$saved
}

# in_root DIR CMD...: CMD chrooted into DIR, with /proc, /dev and /sys bound in a private mount
# namespace (the binds cannot outlive the namespace, and the trap undoes them before).
in_root() {
  local dir=$1
  shift
  unshare --mount --propagation private -- "$0" __inside "$dir" "$@"
}

inside() {
  local dir=$1
  shift
  MOUNTED=()
  undo() {
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do umount -l "${MOUNTED[i]}" 2>/dev/null; done
  }
  trap undo EXIT
  local d
  for d in proc dev sys; do
    mkdir -p "$dir/$d"
    mount --bind "/$d" "$dir/$d" || cannot "use the root" "cannot bind /$d into $dir"
    MOUNTED+=("$dir/$d")
  done
  # /dev/shm and /dev/pts are separate mounts on the host; VirtualBox's IPC uses /tmp only.
  [ -f /etc/resolv.conf ] && cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null
  chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
}

run_in_root() {
  [ "$(id -u)" -eq 0 ] || cannot "use the root" "not root (chroot and mounts need root)"
  [ -f "$READY" ] || make_root || exit 3
  trap stop_daemons EXIT
  trap 'exit 130' INT TERM
  in_root "$ROOT" "$@"
  local rc=$?
  stop_daemons
  return $rc
}

cmd=${1:-make}
[ $# -gt 0 ] && shift
case "$cmd" in
  make) make_root ;;
  run)
    [ $# -gt 0 ] || cannot "run" "no command given"
    run_in_root "$@"
    ;;
  shell) run_in_root /bin/bash -l ;;
  path) echo "$ROOT" ;;
  clean) rm -rf "$ROOT" "$ROOT.partial" ;;
  __inside) inside "$@" ;;
  *)
    echo "usage: $0 [make|run CMD...|shell|path|clean]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# The project's packages, from scripts/packages.txt (the one list).
#
#   scripts/deps.sh check   [GROUP...]   one line per missing package; exit 1 if any
#   scripts/deps.sh install [GROUP...]   apt-get install the missing ones (sudo when not root)
#   scripts/deps.sh list    [GROUP...]   the package names
#
# GROUPs: build, test, bench, windows (default: build test).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:-check}"
[ $# -gt 0 ] && shift
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test)

present() {
  local how="${1%%:*}" what="${1#*:}"
  case "$how" in
    cmd) command -v "$what" >/dev/null 2>&1 ;;
    file) [ -e "$what" ] ;;
    glob) compgen -G "$what" >/dev/null ;;
    py) python3 -c "import $what" >/dev/null 2>&1 ;;
    *) echo "deps.sh: unknown check '$1' in packages.txt" >&2; return 1 ;;
  esac
}

wanted() {
  local g
  for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done
  return 1
}

all=() missing=()
while read -r package check group purpose; do
  case "$package" in ''|'#'*) continue ;; esac
  wanted "$group" || continue
  all+=("$package")
  if ! present "$check"; then
    missing+=("$package")
    [ "$mode" = check ] && echo "missing package: $package (${check#*:} not found; needed for $purpose)"
  fi
done < "$here/packages.txt"

case "$mode" in
  list) printf '%s\n' "${all[@]}" ;;
  check)
    if [ ${#missing[@]} -gt 0 ]; then
      echo "install them with: make deps (or: apt-get install ${missing[*]})"
      exit 1
    fi ;;
  install)
    if [ ${#missing[@]} -gt 0 ]; then
      echo "installing: ${missing[*]}"
      export DEBIAN_FRONTEND=noninteractive
      sudo_=""; [ "$(id -u)" -eq 0 ] || sudo_=sudo
      $sudo_ apt-get update -qq
      $sudo_ apt-get install -y -qq "${missing[@]}"
    fi ;;
  *) echo "usage: $0 check|install|list [build] [test] [bench] [windows]" >&2; exit 2 ;;
esac

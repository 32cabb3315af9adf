#!/usr/bin/env bash
# The demo: runs the example job examples/hello from start to end, the way a volunteer's
# machine would, on the built-in stand-ins: clientsim (the client) starts dravik (the wrapper)
# in a fresh slot directory, and dravik runs the job's VM on vboxsim (the VirtualBox stand-in).
#
#   scripts/demo.sh [BUILD_DIR]        (make demo runs it on build/)
#
# Ends with exit status 0 when the task finished with status 0 and left no VM registered.
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$top/$build ;; esac

bold() { if [ -t 1 ]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }

missing=()
for program in bin/dravik bin/clientsim vboxsim/bin/VBoxManage vboxsim/bin/VBoxHeadless; do
  [ -x "$build/$program" ] || missing+=("$build/$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo: not built yet: ${missing[*]}" >&2
  echo "demo: build everything first with: make build" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-demo.XXXXXX")
slot=$work/slot
result=$work/result.json
report=$work/hello-report.html

bold "dravik demo: the example job 'hello'"
cat <<EOF
  job       $top/examples/hello  (a 30-second guest: progress, two trickle-ups, a web page)
  slot      $slot
  VirtualBox: vboxsim, with its own home in the slot (your VirtualBox, if any, is not touched)

The client starts the wrapper; the wrapper creates the VM, starts it and follows it once a
second until the guest writes its completion file, then removes the VM and finishes.
EOF
if [ -t 0 ] && [ -t 1 ]; then
  echo "Keys while it runs: s suspend, r resume, q quit (restarts from the snapshot), a abort."
fi
echo

status=0
"$build/bin/clientsim" run "$top/examples/hello" --slot "$slot" --json "$result" --timeout 300 \
  --report "$report" ||
  status=$?

echo
finish=$(sed -n 's/.*"status": *\(-\{0,1\}[0-9][0-9]*\).*/\1/p' "$result" 2>/dev/null | head -n 1)
left=$(tr -d '\n' < "$result" 2>/dev/null | sed -n 's/.*"registered_vms": *\[\([^]]*\)\].*/\1/p')
if [ "$status" -eq 0 ] && [ "${finish:-x}" = 0 ] && [ -z "${left// /}" ]; then
  bold "demo: the task finished with status 0, and no VM is left registered."
  echo "      The task's log is $slot/stderr.txt; the result is $result."
  echo "      The task's timeline (open it in a browser):"
  echo "$report"
  exit 0
fi
bold "demo: the task did not end as expected" \
  "(clientsim exit status $status, task status ${finish:-none})."
[ -n "${left// /}" ] && echo "      VMs still registered: $left"
echo "      The task's log is $slot/stderr.txt; the result is $result."
exit 1

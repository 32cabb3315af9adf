#!/usr/bin/env bash
# Runs examples/hello end to end: clientsim starts dravik in a fresh slot, on vboxsim.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$top/$build/bin/dravik" ] || [ ! -x "$top/$build/bin/clientsim" ]; then
  echo "demo: the wrapper or clientsim is not built yet ($build/bin/dravik, $build/bin/clientsim)" >&2
  exit 1
fi
exec "$top/$build/bin/clientsim" run "$top/examples/hello"

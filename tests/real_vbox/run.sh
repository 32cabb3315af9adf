#!/usr/bin/env bash
# The real-tool suite: copies the build's programs and the suite into the real VirtualBox root
# (scripts/real-vbox-root.sh) and runs it there.
#   tests/real_vbox/run.sh [BUILD_DIR] [-- SUITE ARGS]   (default build; e.g. -- -k Bringup)
#   tests/real_vbox/run.sh --record [BUILD_DIR]          re-record tests/vboxsim/data/real-7.2
# Exit status: the suite's (0 all passed, 1 a test failed); 3 when the root cannot be made or
# used (one line says why).
set -uo pipefail
cd "$(dirname "$0")/../.."
here=tests/real_vbox
record=0
if [ "${1:-}" = "--record" ]; then
  record=1
  shift
fi
BUILD=${1:-build}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift

ROOTSH=scripts/real-vbox-root.sh
$ROOTSH make || exit 3
ROOT=$($ROOTSH path)

# What runs inside: /opt/dravik/{bin,tests}; replaced whole on every run.
dest=$ROOT/opt/dravik
rm -rf "$dest"
mkdir -p "$dest/bin" "$dest/tests"
if [ $record -eq 0 ]; then
  for p in dravik clientsim; do
    if [ ! -x "$BUILD/bin/$p" ]; then
      echo "real-vbox: $BUILD/bin/$p is missing (make build first)" >&2
      exit 1
    fi
    cp "$BUILD/bin/$p" "$dest/bin/"
  done
fi
cp $here/*.py "$dest/tests/"

t0=$(date +%s)
if [ $record -eq 1 ]; then
  $ROOTSH run /usr/bin/python3 /opt/dravik/tests/record.py /opt/dravik/out
  rc=$?
  if [ $rc -eq 0 ]; then
    out=tests/vboxsim/data/real-7.2
    rm -rf "$out"
    mkdir -p "$out"
    cp "$dest"/out/*.json "$out/"
    echo "real-vbox: recorded $(ls "$out" | wc -l) cases into $out"
  fi
else
  $ROOTSH run /usr/bin/python3 /opt/dravik/tests/suite.py "$@"
  rc=$?
fi
echo "real-vbox: done in $(($(date +%s) - t0)) s (exit $rc)"
exit $rc

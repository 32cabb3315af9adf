#!/usr/bin/env bash
# Long checks of the whole program on the stand-ins (not part of `make test`):
#   1. crash-restart soak: SOAK_TASKS (default 50) tasks, each with its wrapper killed by
#      SIGKILL once at a moment spread over the task's time line, restarted until it finishes;
#   2. fault matrix: every vboxsim fault action on every sub-command the wrapper sends;
#   3. security sweep: injection corpus, secrets, guest-written files;
#   4. a simulated week of one task with a checkpoint a minute (build/bench/week_soak): every
#      slot file within its bound, the process's memory flat.
#   scripts/soak.sh [BUILD_DIR]          (default build)
#   SOAK_SKIP=faults,security,week scripts/soak.sh build
# Results: BUILD_DIR/soak/{soak,security,week}.json; a summary is printed, and docs/reliability.md and
# docs/security.md are regenerated from them. Exit status 1 when any check failed.
set -u
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=$BUILD/soak
mkdir -p "$OUT"
SKIP=${SOAK_SKIP:-}
PAR=${SOAK_PARALLEL:-8}
status=0
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

if [[ ",$SKIP," != *",kills,"* || ",$SKIP," != *",faults,"* ]]; then
  soak_skip=""
  [[ ",$SKIP," == *",kills,"* ]] && soak_skip=kills
  [[ ",$SKIP," == *",faults,"* ]] && soak_skip=faults
  $PY bench/wrapper_soak.py "$BUILD" "$OUT/soak.json" --tasks "${SOAK_TASKS:-50}" \
    --parallel "$PAR" --skip "$soak_skip" || status=1
fi
if [[ ",$SKIP," != *",security,"* ]]; then
  $PY tests/e2e/security_sweep.py "$BUILD" "$OUT/security.json" --parallel "$PAR" || status=1
fi
if [[ ",$SKIP," != *",week,"* ]]; then
  "$BUILD/bench/week_soak" "$OUT/week.json" || status=1
fi
$PY bench/wrapper_report.py docs "$OUT/soak.json" "$OUT/security.json" "$OUT/week.json" || status=1
exit $status

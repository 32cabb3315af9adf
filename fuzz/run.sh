#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ (clang, ASan+UBSan) and runs each for
# FUZZ_SECONDS (default 20) seconds, FUZZ_JOBS (default 4, at most 6) at a time.
#   fuzz/run.sh                       every target, short
#   FUZZ_SECONDS=600 fuzz/run.sh      the real runs
#   fuzz/run.sh xml_fuzz job_file_fuzz   only these targets
# Each target's working corpus is build-fuzz/corpus/<name>/, seeded from fuzz/corpus/<name>/;
# crashes land in build-fuzz/artifacts/<name>/. A table of the runs (target, seconds, executions,
# result) is printed and kept in build-fuzz/fuzz-results.md. Exit status 1 when any target
# found a fault or could not be built.
set -u
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/build-fuzz
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
JOBS=${FUZZ_JOBS:-4}
if [ "$JOBS" -gt 6 ]; then JOBS=6; fi

cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDRAVIK_SANITIZE=address \
  -DDRAVIK_FUZZ=ON -DDRAVIK_TESTS=OFF -DDRAVIK_WERROR=OFF >"$OUT.configure.log" 2>&1 ||
  { cat "$OUT.configure.log"; exit 1; }
# Keep going past a target that does not link yet: the others still run.
cmake --build "$OUT" --target fuzz_all -j4 -- -k 0 >"$OUT/build.log" 2>&1 ||
  echo "warning: some fuzz targets did not build (see $OUT/build.log)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

status=0
run_one() {
  local name=$1 short=${1%_fuzz}
  local bin=$OUT/fuzz/$name corpus=$OUT/corpus/$short art=$OUT/artifacts/$short/
  local log=$OUT/logs/$name.log
  mkdir -p "$corpus" "$art" "$OUT/logs"
  if [ ! -x "$bin" ]; then
    echo "| $name | - | - | - | not built |" >"$OUT/logs/$name.row"
    return
  fi
  [ -d "$ROOT/fuzz/corpus/$short" ] && cp -n "$ROOT"/fuzz/corpus/"$short"/* "$corpus"/ 2>/dev/null
  local tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/dravik-fuzz-run.XXXXXX")
  local start end
  start=$(date +%s)
  local TIMEFORMAT='%U %S' rc
  { time (cd "$tmp" && TMPDIR=$tmp ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
       -max_len=16384 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$art" \
       "$corpus" >"$log" 2>&1) ; } 2>"$OUT/logs/$name.time"
  rc=$?
  end=$(date +%s)
  rm -rf "$tmp"
  local execs result
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
  local cov
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+')
  if [ $rc -eq 0 ]; then
    result="no finding (cov ${cov:-?}, corpus $(ls "$corpus" | wc -l))"
  else
    result="FINDING rc=$rc: $(grep -m1 -E 'ERROR: |runtime error|deadly signal|timeout' "$log" | cut -c1-120) (artifact in $art)"
  fi
  local cpu
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$OUT/logs/$name.time" 2>/dev/null)
  echo "| $name | $((end - start)) | ${cpu:-?} | ${execs:-?} | $result |" >"$OUT/logs/$name.row"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
done
wait

{
  echo "Fuzz run $(date -u +%Y-%m-%dT%H:%MZ), $SECONDS_PER_TARGET s per target, clang $(clang++ --version | head -1 | grep -Eo '[0-9]+\.[0-9]+\.[0-9]+'), ASan+UBSan"
  echo
  echo "| target | wall s | CPU s | executions | result |"
  echo "|---|---|---|---|---|"
  for t in "${targets[@]}"; do cat "$OUT/logs/$t.row"; done
} | tee "$OUT/fuzz-results.md"
grep -q 'FINDING\|not built' "$OUT/fuzz-results.md" && status=1
# The run record in docs/reliability.md follows the latest real run (ten minutes or more per
# target over every target); short runs only print their table.
if [ "$SECONDS_PER_TARGET" -ge 600 ] && [ $# -eq 0 ]; then
  PY=python3; [ -x /usr/bin/python3 ] && PY=/usr/bin/python3
  $PY "$ROOT/bench/wrapper_report.py" "$ROOT/docs" --fuzz "$OUT/fuzz-results.md" || true
fi
exit $status

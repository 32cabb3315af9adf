#!/usr/bin/env bash
# All benchmarks on the stand-ins (not part of `make test`).
#   bench/run.sh [BUILD_DIR]           (default build; `make bench` builds it first)
#   BENCH_MINUTES=2 bench/run.sh       shorter monitoring windows (default 10, as budgeted)
#   BENCH_SKIP=slots,micro,floor,realcalls,whole bench/run.sh
# 1. micro benchmarks of the libraries (every BUILD_DIR/bench/*_bench executable), output kept
#    in BUILD_DIR/bench-results/<name>.txt;
# 2. the wrapper as a process (bench/wrapper_bench.py): own CPU while monitoring, per VM log
#    size, processes per poll, descriptors and memory, start-up time;
# 3. 32 tasks in 32 slots against one VirtualBox home (bench/many_slots.py);
# 4. dravik beside the floor program against the same VM, with and without a 100 MB log
#    (bench/floor_bench.py, BENCH_MINUTES per window);
# 5. the real VBoxManage's CPU per call, by kind, where the real root of
#    scripts/real-vbox-root.sh is there (bench/real_call_cost.py, its own section of
#    docs/performance.md; skipped with a line otherwise);
#    the whole cost: 1, 8 and 32 steady tasks beside the floor (and 8 counting traffic), the
#    tool calls by kind, and the product with the real tool's CPU per call of each kind
#    (bench/whole_cost.py, from real_call_cost.py's JSON or an earlier measurement's figures;
#    it writes its section of docs/performance.md and docs/whole_cost.svg itself);
# 6. the latencies a user feels: requests to the VM, the VM's end to dravik (bench/latency.py);
# then bench/results/wrapper.md and docs/performance.md (with its plot) are regenerated.
set -u
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=$BUILD/bench-results
mkdir -p "$OUT"
SKIP=${BENCH_SKIP:-}
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
status=0

if [[ ",$SKIP," != *",micro,"* ]]; then
  for b in "$BUILD"/bench/*_bench; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    echo "== $name"
    "$b" >"$OUT/$name.txt" 2>&1 || { echo "$name failed"; status=1; }
    tail -n 15 "$OUT/$name.txt"
  done
fi
if [[ ",$SKIP," != *",wrapper,"* ]]; then
  echo "== wrapper process (${BENCH_MINUTES:-10} minutes per log size, in parallel)"
  $PY bench/wrapper_bench.py "$BUILD" "$OUT/wrapper.json" --minutes "${BENCH_MINUTES:-10}" \
    >"$OUT/wrapper.log" 2>&1 || { tail -20 "$OUT/wrapper.log"; status=1; }
fi
if [[ ",$SKIP," != *",slots,"* ]]; then
  echo "== ${BENCH_TASKS:-32} slots against one VirtualBox home"
  $PY bench/many_slots.py "$BUILD" "$OUT/many_slots.json" --tasks "${BENCH_TASKS:-32}" \
    >"$OUT/many_slots.log" 2>&1 || { tail -20 "$OUT/many_slots.log"; status=1; }
fi
if [[ ",$SKIP," != *",floor,"* ]]; then
  echo "== dravik beside the floor program (${BENCH_MINUTES:-10} minutes per window)"
  $PY bench/floor_bench.py "$BUILD" "$OUT/floor.json" --minutes "${BENCH_MINUTES:-10}" \
    >"$OUT/floor.log" 2>&1 || { tail -20 "$OUT/floor.log"; status=1; }
fi
if [[ ",$SKIP," != *",realcalls,"* ]]; then
  # Only where the real root is there and this is root: it is not made here (minutes, a
  # package registry); without it whole_cost.py falls back to an earlier measurement's figures.
  echo "== the real VBoxManage's CPU per call, by kind (the real root of scripts/real-vbox-root.sh)"
  $PY bench/real_call_cost.py "$OUT/real_call_cost.json" --docs docs >"$OUT/real_call_cost.log" 2>&1
  rc=$?
  if [ $rc -eq 3 ]; then
    tail -1 "$OUT/real_call_cost.log"
    [ -f "$OUT/real_call_cost.json" ] &&
      echo "   (whole_cost.py takes the figures of an earlier run: $OUT/real_call_cost.json)"
  elif [ $rc -ne 0 ]; then
    tail -20 "$OUT/real_call_cost.log"
    status=1
  fi
fi
if [[ ",$SKIP," != *",whole,"* ]]; then
  echo "== the whole cost: 1, 8 and 32 slots beside the floor (${BENCH_MINUTES:-10} minutes)"
  $PY bench/whole_cost.py "$BUILD" "$OUT/whole_cost.json" --minutes "${BENCH_MINUTES:-10}" \
    --docs docs >"$OUT/whole_cost.log" 2>&1 || { tail -20 "$OUT/whole_cost.log"; status=1; }
fi
if [[ ",$SKIP," != *",latency,"* ]]; then
  echo "== latencies: requests to the VM, the VM's end to dravik"
  $PY bench/latency.py "$BUILD" "$OUT/latency.json" --docs docs >"$OUT/latency.log" 2>&1 ||
    { tail -20 "$OUT/latency.log"; status=1; }
fi
$PY bench/wrapper_report.py docs "$OUT/wrapper.json" "$OUT/many_slots.json" "$OUT/floor.json" \
  --text runner="$OUT/runner_bench.txt" --text poll="$OUT/poll_bench.txt" \
  --text polls10k="$OUT/wrapper_polls_bench.txt" || status=1
exit $status

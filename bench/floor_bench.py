#!/usr/bin/env python3
# dravik side by side with the floor program (floor_program.cpp) against the same vboxsim VM in
# the same window: own CPU of each from /proc/PID/task/*/schedstat, dravik's ratio to the
# floor, the whole task's CPU (dravik plus the tool processes it reaped), VBoxManage processes
# per minute, system calls per second (strace -c, when installed), RSS; then the same with the
# VM log grown to 100 MB. Two floors run in the same window: the floor as defined (the tool
# once a second) and the same program asking the tool every 10 s, as dravik's main loop does
# while nothing changes (like for like).
#
#   floor_bench.py BUILD_DIR OUT.json [--minutes M] [--strace-seconds S]

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrapper_lib as wl  # noqa: E402
from wrapper_bench import grow_log, MONITOR_SETTINGS  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def with_children_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        x = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in x[11:15]) / CLK_TCK


def strace_rate(pid, seconds):
    if not shutil.which("strace"):
        return None
    out = "/tmp/floor_bench_strace_%d.txt" % pid
    st = subprocess.Popen(["strace", "-c", "-q", "-o", out, "-p", str(pid)],
                          stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    st.terminate()
    st.wait()
    calls = {}
    try:
        for line in open(out):
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
        os.remove(out)
    except OSError:
        return None
    return {"per_second": sum(calls.values()) / seconds,
            "top": sorted(calls.items(), key=lambda kv: -kv[1])[:8]}


def window(build, task, pid, floor, floor10, seconds):
    calls0 = len(task.calls())
    d0, f0, g0 = wl.sched_ns(pid), wl.sched_ns(floor.pid), wl.sched_ns(floor10.pid)
    w0, t0 = with_children_s(pid), time.time()
    rss = []
    end = t0 + seconds
    while time.time() < end:
        rss.append(wl.status_kb(pid, "VmRSS"))
        time.sleep(min(5, max(0.1, end - time.time())))
    d1, f1, g1 = wl.sched_ns(pid), wl.sched_ns(floor.pid), wl.sched_ns(floor10.pid)
    w1, t1 = with_children_s(pid), time.time()
    new_calls = task.calls()[calls0:]
    span = t1 - t0
    dravik = 100 * (d1 - d0) / 1e9 / span
    floor_pct = 100 * (f1 - f0) / 1e9 / span
    floor10_pct = 100 * (g1 - g0) / 1e9 / span
    return {"window_s": span,
            "dravik_core_percent": dravik, "floor_core_percent": floor_pct,
            "ratio": dravik / floor_pct if floor_pct else None,
            "floor10_core_percent": floor10_pct,
            "ratio_floor10": dravik / floor10_pct if floor10_pct else None,
            "task_core_percent_with_children": 100 * (w1 - w0) / span,
            # The calls log of the home holds all three programs' calls; the floors poll once a
            # second and once in 10 s by construction.
            "vboxmanage_per_minute_all": 60 * len(new_calls) / span,
            "dravik_vboxmanage_per_minute": 60 * len(new_calls) / span - 60 - 6,
            "rss_kb_max": max(rss), "rss_kb_last": rss[-1], "hwm_kb": wl.status_kb(pid, "VmHWM")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--strace-seconds", type=float, default=30)
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    floor_bin = os.path.join(build.dir, "bench", "floor_program")
    root = wl.scratch("floor-bench")
    seconds = 60 * a.minutes
    total = 2 * seconds + 6 * a.strace_seconds + 300
    job = wl.make_job(os.path.join(root, "job"), ["idle"], MONITOR_SETTINGS)
    task = wl.Task(build, job, os.path.join(root, "task"), script=["%d abort" % total],
                   args=["--max-restarts", "0"], timeout=total + 120)
    result = {"machine": wl.machine_description(), "minutes_per_window": a.minutes,
              "strace_seconds": a.strace_seconds}
    floor = floor10 = None
    pid = None
    try:
        pid = task.wait_for_wrapper()
        if not pid or not task.wait_for_text("Successfully started VM", 120):
            raise SystemExit("VM did not start")
        vm_pid = int(re.search(r"PID = '(\d+)'", task.stderr_text()).group(1))
        vm_dir = [d for d in os.listdir(task.slot) if d.startswith("keldo_")
                  and os.path.isdir(os.path.join(task.slot, d))][0]
        log = os.path.join(task.slot, vm_dir, "Logs", "VBox.log")
        time.sleep(5)
        floor, floor10 = (subprocess.Popen(
            [floor_bin, vm_dir, log, str(vm_pid), os.path.join(root, "floor_shm%d" % ticks),
             str(total), str(ticks)], env=wl.env_for(build, task.home), stdout=subprocess.DEVNULL)
            for ticks in (10, 100))
        time.sleep(3)
        for f in (floor, floor10):
            if f.poll() is not None:
                raise SystemExit("the floor program ended at once (%d)" % f.returncode)
        for label, size in (("default log", 0), ("100 MB log", 100 * 1000 * 1000)):
            if size:
                grow_log(log, size)
                time.sleep(20)  # the slot's copy catches up once; not measured
            r = window(build, task, pid, floor, floor10, seconds)
            r["log_bytes"] = os.path.getsize(log)
            r["strace_dravik"] = strace_rate(pid, a.strace_seconds)
            r["strace_floor"] = strace_rate(floor.pid, a.strace_seconds)
            r["strace_floor10"] = strace_rate(floor10.pid, a.strace_seconds)
            result[label] = r
            print(label, json.dumps(r, indent=1), flush=True)
    finally:
        for f in (floor, floor10):
            if f:
                f.kill()
                f.wait()
        # dravik's script ends it with an abort at the end of the planned time: end it now.
        # dravik runs in a process group of its own, so it is killed by its id; the VM is
        # removed below.
        for kill in (lambda: pid and os.kill(pid, 9), lambda: os.killpg(task.proc.pid, 9)):
            try:
                kill()
            except OSError:
                pass
        task.wait(timeout=60)
        deadline = time.time() + 10
        while pid and time.time() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.1)
        wl.scrub_home(build, task.home)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()

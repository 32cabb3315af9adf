#!/usr/bin/env python3
# Many tasks at once against one VirtualBox home: every task must finish correctly, with no VM
# left registered, and the wrapper's own cost per task (CPU per hour while it monitors, from
# /proc/PID/task/*/schedstat) must stay within 20 % of one task running alone. Beside it: the
# tool calls each wrapper makes per minute and the whole task's CPU (the wrapper plus the
# VBoxManage processes it reaped).
#
#   many_slots.py BUILD_DIR OUT.json [--tasks 32] [--window 120] [--alone-runs 2]

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrapper_lib as wl  # noqa: E402

SETTINGS = "<minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"


def vm_name_of(task):
    for d in os.listdir(task.slot) if os.path.isdir(task.slot) else []:
        if d.startswith("keldo_") and os.path.isdir(os.path.join(task.slot, d)):
            return d
    return None


def measure(task, window, out):
    r = {"slot": task.slot}
    pid = task.wait_for_wrapper(120)
    if pid and task.wait_for_text("Successfully started VM", 600):
        time.sleep(5)
        name = vm_name_of(task)
        try:
            def mine():
                return [a for a in task.calls() if name in a]
            calls0 = len(mine())
            polls0 = sum(1 for a in mine() if "showvminfo" in a)
            cpu0, all0, t0 = wl.sched_ns(pid) / 1e9, wl.with_children_seconds(pid), time.time()
            time.sleep(window)
            calls1 = len(mine())
            polls1 = sum(1 for a in mine() if "showvminfo" in a)
            cpu1, all1, t1 = wl.sched_ns(pid) / 1e9, wl.with_children_seconds(pid), time.time()
            span = t1 - t0
            r.update({"cpu_s": cpu1 - cpu0, "polls": polls1 - polls0,
                      "cpu_s_per_hour": (cpu1 - cpu0) * 3600 / span,
                      "core_percent": 100 * (cpu1 - cpu0) / span,
                      "task_core_percent": 100 * (all1 - all0) / span,
                      "tool_calls_per_minute": 60 * (calls1 - calls0) / span,
                      "hwm_kb": wl.status_kb(pid, "VmHWM")})
        except OSError:
            r["error"] = "wrapper ended inside the window"
    else:
        r["error"] = "VM did not start"
    res = task.wait(timeout=900)
    r["outcome"] = res and res.get("outcome")
    r["status"] = res and res.get("status")
    r["registered_vms"] = res and res.get("registered_vms")
    r["restarts"] = res and res.get("restarts")
    r["wall_s"] = time.time() - task.started
    out.append(r)


def run_batch(build, root, n, window, guest_s, home=None, tag=""):
    # Every batch in folders of its own: a slot left by an earlier batch is not a fresh slot.
    name = "%d%s" % (n, tag)
    job = wl.make_job(os.path.join(root, "job-" + name),
                      ["log many slots", "sleep %d" % guest_s, "poweroff"], SETTINGS)
    home = home or os.path.join(root, "home-" + name)
    os.makedirs(home, exist_ok=True)
    tasks = [wl.Task(build, job, os.path.join(root, "b%s-t%02d" % (name, i)), home=home,
                     args=["--max-restarts", "2"], timeout=900)
             for i in range(n)]
    out = []
    threads = [threading.Thread(target=measure, args=(t, window, out)) for t in tasks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    left = wl.registered_vms(build, home)
    leftovers = [x for t in tasks for x in wl.home_leftovers(home, t.slot)]
    leftovers += [x for x in wl.home_leftovers(home, "/nonexistent", build) if not x.startswith("VM ")]
    wl.scrub_home(build, home)
    ok = [r for r in out if "cpu_s" in r]
    return {
        "tasks": n,
        "finished_ok": sum(1 for r in out if r["outcome"] == "finished" and r["status"] == 0),
        "registered_after": left,
        "leftovers": leftovers,
        "median_cpu_s_per_hour": wl.median([r["cpu_s_per_hour"] for r in ok]),
        "max_cpu_s_per_hour": max([r["cpu_s_per_hour"] for r in ok], default=None),
        "median_core_percent": wl.median([r["core_percent"] for r in ok]),
        "median_task_core_percent": wl.median([r["task_core_percent"] for r in ok]),
        "median_tool_calls_per_minute": wl.median([r["tool_calls_per_minute"] for r in ok]),
        "median_polls": wl.median([r["polls"] for r in ok]),
        "median_wall_s": wl.median([r["wall_s"] for r in out]),
        "max_hwm_kb": max([r["hwm_kb"] for r in ok if r.get("hwm_kb")], default=None),
        "runs": sorted(out, key=lambda r: r["slot"]),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--tasks", type=int, default=32)
    ap.add_argument("--window", type=int, default=120)
    ap.add_argument("--alone-runs", type=int, default=2)
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    root = wl.scratch("dravik-slots-")
    # Room for a slow bring-up when all start at once, then the window, then the end.
    guest_s = a.window + 45
    result = {"machine": wl.machine_description(), "window_s": a.window}
    try:
        # One task alone, a few times (median), then all at once.
        alone = [run_batch(build, root, 1, a.window, guest_s,
                           home=os.path.join(root, "alone-%d" % i), tag="-%d" % i)
                 for i in range(a.alone_runs)]
        result["alone"] = {
            "median_cpu_s_per_hour": wl.median([b["median_cpu_s_per_hour"] for b in alone]),
            "median_core_percent": wl.median([b["median_core_percent"] for b in alone]),
            "median_task_core_percent": wl.median([b["median_task_core_percent"] for b in alone]),
            "median_tool_calls_per_minute":
                wl.median([b["median_tool_calls_per_minute"] for b in alone]),
            "finished_ok": sum(b["finished_ok"] for b in alone),
            "runs": alone,
        }
        many = run_batch(build, root, a.tasks, a.window, guest_s)
        result["many"] = many
        base = result["alone"]["median_cpu_s_per_hour"]
        result["ratio_cpu"] = many["median_cpu_s_per_hour"] / base if base else None
    finally:
        wl.kill_vm_processes(root)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    summary = {k: v for k, v in result.items() if k not in ("alone", "many")}
    summary["alone_cpu_s_per_hour"] = result.get("alone", {}).get("median_cpu_s_per_hour")
    if "many" in result:
        summary.update({k: v for k, v in result["many"].items() if k != "runs"})
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    main()

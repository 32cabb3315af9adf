#!/usr/bin/env python3
# The wrapper measured as a process, on the stand-ins: its own CPU while it monitors a running
# VM (all its threads, from /proc/PID/task/*/schedstat; per hour of task and per state query),
# the same with VBox.log grown to 100 KB, 10 MB and 100 MB,
# processes it starts per poll, its descriptors and memory over the run, and the time from its
# start to the VM online, split into the bring-up's own sleeps and the rest.
#
#   wrapper_bench.py BUILD_DIR OUT.json [--minutes M] [--startup-runs N]
#
# Every task has its own slot and VirtualBox home under $TMPDIR; all VMs are removed at the end.

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrapper_lib as wl  # noqa: E402

# No checkpoint falls into the window: the loop's steady cost is what is measured.
MONITOR_SETTINGS = "<minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"
LOG_SIZES = [("default", 0), ("100 KB", 100 * 1000), ("10 MB", 10 * 1000 * 1000),
             ("100 MB", 100 * 1000 * 1000)]


def grow_log(path, size):
    """Appends VirtualBox-like lines to the VM log until it is at least `size` bytes."""
    have = os.path.getsize(path)
    line = "00:00:01.000000 PDM: Filler line of a long-running VM log, as VirtualBox writes them.\n"
    with open(path, "a") as f:
        while have < size:
            n = min(1 << 14, (size - have) // len(line) + 1)
            f.write(line * n)
            have += n * len(line)


def count_polls(calls):
    return sum(1 for argv in calls if "showvminfo" in argv)


def cpu_seconds(pid):
    return wl.sched_ns(pid) / 1e9


def monitor_one(build, root, label, log_size, minutes, results):
    work = os.path.join(root, "monitor-" + label.replace(" ", ""))
    job = wl.make_job(os.path.join(work, "job"), ["log monitor benchmark", "idle"],
                      MONITOR_SETTINGS)
    total = 60 * minutes + 120
    task = wl.Task(build, job, work, script=["%d abort" % total],
                   args=["--max-restarts", "0"], timeout=total + 120)
    r = {"label": label, "log_bytes": log_size}
    try:
        pid = task.wait_for_wrapper()
        if not pid or not task.wait_for_text("Successfully started VM", 120):
            r["error"] = "VM did not start"
            return
        time.sleep(5)
        logs = [p for p in (os.path.join(task.slot, d, "Logs", "VBox.log")
                            for d in os.listdir(task.slot) if d.startswith("keldo_"))
                if os.path.exists(p)]
        if log_size and logs:
            grow_log(logs[0], log_size)
            # The slot's copy catches up once (a whole copy or one large append); not measured.
            copy = os.path.join(task.slot, "VBox.log")
            deadline = time.time() + 120
            while time.time() < deadline and (not os.path.exists(copy) or
                                              os.path.getsize(copy) < log_size):
                time.sleep(0.5)
            time.sleep(3)
        r["log_bytes_actual"] = os.path.getsize(logs[0]) if logs else None
        cpu0 = cpu_seconds(pid)
        t0 = time.time()
        calls0 = task.calls()
        fds, rss, samples = [], [], []
        base_polls = count_polls(calls0)
        end = t0 + 60 * minutes
        while True:
            now = time.time()
            samples.append((now, cpu_seconds(pid), count_polls(task.calls()) - base_polls))
            fds.append(wl.open_fds(pid))
            rss.append(wl.status_kb(pid, "VmRSS"))
            if now >= end:
                break
            time.sleep(min(10, max(0.1, end - now)))
        # Medians over one-minute windows (six samples apart).
        per_min = []
        for i in range(0, len(samples) - 6, 6):
            (ta, ca, pa), (tb, cb, pb) = samples[i], samples[i + 6]
            if pb > pa:
                per_min.append((100 * (cb - ca) / (tb - ta), 1000 * (cb - ca) / (pb - pa)))
        r["median_minute_core_percent"] = wl.median([x for x, _ in per_min])
        r["median_minute_ms_per_poll"] = wl.median([y for _, y in per_min])
        r["minute_windows"] = len(per_min)
        cpu1 = cpu_seconds(pid)
        t1 = time.time()
        calls1 = task.calls()
        new_calls = calls1[len(calls0):]
        polls = count_polls(new_calls)
        r.update({
            "window_s": t1 - t0,
            "cpu_s": cpu1 - cpu0,
            "polls": polls,
            "tool_calls": len(new_calls),
            "cpu_s_per_hour": (cpu1 - cpu0) * 3600 / (t1 - t0),
            "tool_calls_per_minute": 60 * len(new_calls) / (t1 - t0),
            "cpu_ms_per_poll": 1000 * (cpu1 - cpu0) / polls if polls else None,
            "core_percent": 100 * (cpu1 - cpu0) / (t1 - t0),
            "fds_first": fds[0], "fds_last": fds[-1], "fds_max": max(fds),
            "rss_kb_first": rss[0], "rss_kb_last": rss[-1],
            "hwm_kb": wl.status_kb(pid, "VmHWM"),
            "other_calls": sorted({a[1] if len(a) > 1 and a[0] == "-q" else (a[0] if a else "")
                                   for a in new_calls if "showvminfo" not in a}),
        })
    finally:
        res = task.wait(timeout=60 * minutes + 400)
        r["outcome"] = res and {"outcome": res.get("outcome"), "status": res.get("status")}
        wl.scrub_home(build, task.home)
        results.append(r)


def children_per_poll(build, root, seconds=60):
    """Counts the processes the wrapper starts (clone/fork and execve, via strace) per poll."""
    work = os.path.join(root, "strace")
    job = wl.make_job(os.path.join(work, "job"), ["idle"], MONITOR_SETTINGS)
    task = wl.Task(build, job, work, script=["%d abort" % (seconds + 90)],
                   args=["--max-restarts", "0"], timeout=seconds + 200)
    r = {}
    try:
        pid = task.wait_for_wrapper()
        if not pid or not task.wait_for_text("Successfully started VM", 120):
            r["error"] = "VM did not start"
            return r
        time.sleep(5)
        out = os.path.join(work, "strace.txt")
        calls0 = len(task.calls())
        st = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork,execve",
                               "-o", out, "-p", str(pid)], stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        st.terminate()
        st.wait()
        new_calls = task.calls()[calls0:]
        text = open(out, errors="replace").read()
        execs = re.findall(r'execve\("([^"]*)"', text)
        clones = len(re.findall(r"\b(clone|clone3|fork|vfork)\(", text))
        polls = count_polls(new_calls)
        r = {"seconds": seconds, "polls": polls, "tool_calls": len(new_calls),
             "process_starts": clones, "execs": len(execs),
             "exec_targets": sorted({os.path.basename(e) for e in execs}),
             "starts_per_poll": clones / polls if polls else None}
    finally:
        task.wait(timeout=seconds + 300)
        wl.scrub_home(build, task.home)
    return r


def startup_once(build, root, i):
    """Wrapper start to VM online, with the main thread's sleeps taken from strace."""
    work = os.path.join(root, "startup-%d" % i)
    job = wl.make_job(os.path.join(work, "job"), ["sleep 8", "poweroff"], MONITOR_SETTINGS)
    trace = os.path.join(work, "strace.txt")
    app = os.path.join(work, "traced-dravik")
    with open(app, "w") as f:
        f.write("#!/bin/sh\nexec strace -f -tt -T -qq -e trace=execve,clock_nanosleep,nanosleep,write "
                "-s 160 -o %s %s \"$@\"\n" % (trace, build.dravik))
    os.chmod(app, 0o755)
    task = wl.Task(build, job, work, app=app, args=["--max-restarts", "0"], timeout=240)
    res = task.wait(timeout=300)
    wl.scrub_home(build, task.home)
    text = open(trace, errors="replace").read() if os.path.exists(trace) else ""
    lines = text.splitlines()
    if not lines:
        return {"error": "no trace"}

    def ts(line):
        h, m, s = line.split()[1].split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)

    main_pid = lines[0].split()[0]
    start = online = None
    sleeps = 0.0
    for line in lines:
        parts = line.split(None, 2)
        if len(parts) < 3:
            continue
        pid, rest = parts[0], parts[2]
        if start is None and rest.startswith("execve(") and "dravik" in rest:
            start = ts(line)
        if online is None and pid == main_pid and rest.startswith("write(2,") and \
                "new = 'running'" in rest:
            online = ts(line)
        if pid != main_pid or online is not None:
            continue
        # -T appends the time spent in the call; an interrupted sleep shows it on its
        # "resumed" line, and a restarted one counts only the time it really slept.
        if "nanosleep" in rest:
            m = re.search(r"<(\d+\.\d+)>\s*$", rest)
            if m:
                sleeps += float(m.group(1))
    if start is None or online is None:
        return {"error": "no start or online mark", "outcome": res}
    total = online - start
    return {"total_s": total, "sleeps_s": sleeps, "rest_s": total - sleeps,
            "outcome": res and res.get("outcome"), "status": res and res.get("status")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--startup-runs", type=int, default=5)
    ap.add_argument("--skip", default="", help="comma list: monitor,strace,startup")
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    skip = set(a.skip.split(","))
    root = wl.scratch("dravik-bench-")
    results = {"machine": wl.machine_description(), "minutes": a.minutes}
    try:
        if "monitor" not in skip:
            monitors = []
            threads = [threading.Thread(target=monitor_one,
                                        args=(build, root, label, size, a.minutes, monitors))
                       for label, size in LOG_SIZES]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            order = [label for label, _ in LOG_SIZES]
            results["monitor"] = sorted(monitors, key=lambda r: order.index(r["label"]))
        if "strace" not in skip:
            results["children"] = children_per_poll(build, root)
        if "startup" not in skip:
            runs = [startup_once(build, root, i) for i in range(a.startup_runs)]
            results["startup_runs"] = runs
            ok = [r for r in runs if "total_s" in r]
            if ok:
                results["startup"] = {k: wl.median([r[k] for r in ok])
                                      for k in ("total_s", "sleeps_s", "rest_s")}
    finally:
        wl.kill_vm_processes(root)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(results, f, indent=1)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# The whole cost of watching a VM, in one run: batches of 1, 8 and 32 steady tasks on vboxsim
# (an idle guest, no checkpoint inside the window; each batch against a VirtualBox home of its
# own) side by side with the floor program (floor_program.cpp) against a VM of its own.
# Per task: dravik's own CPU (schedstat, every thread), the CPU of the processes it started
# and reaped (cutime + cstime), and its tool calls by kind (vboxsim's calls log). Then the
# product with the real tool's CPU per call: the whole management cost per task on a real
# host, for dravik and for the floor.
#
#   whole_cost.py BUILD_DIR OUT.json [--minutes 10] [--slots 1,8,32] [--docs DOCS_DIR]
#
# With --docs the figures go into DOCS_DIR/performance.md (between the whole-cost markers) and
# a bar chart into DOCS_DIR/whole_cost.svg.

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
import wrapper_report  # noqa: E402

SETTINGS = "<minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"

# CPU per call of the real VBoxManage 7.2 (the distribution's, in a real VirtualBox root, no VM
# running, one registered; 40 calls of `showvminfo NAME --machinereadable` in a row), in ms.
# Taken from that measurement, not measured by this script: the calling process tree through
# the launcher /usr/bin/VBoxManage (33 user + 46 system), the binary called directly, and
# VBoxSVC's share of each call. Other kinds of call were not measured; they are counted at
# the same cost (an assumption, marked so in the report).
REAL_MS = {"launcher": 79.0, "direct": 44.0, "vboxsvc": 25.0}
MEASURED_KINDS = {"showvminfo"}

# The floor program beside the first batch: the tool once a second (as defined) and once in
# three minutes (as often as dravik's cross-check).
FLOOR_TICKS = {"floor, tool every 1 s": 10, "floor, tool every 180 s": 1800}


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        x = f.read().rsplit(")", 1)[1].split()
    return [int(v) / wl.CLK_TCK for v in x[11:15]]  # utime, stime, cutime, cstime


def kind_of(argv):
    words = [a for a in argv[1:] if not a.startswith("-")]
    if not words:
        return "?"
    if words[0] in ("controlvm", "debugvm", "snapshot") and len(words) >= 3:
        return words[0] + " " + words[2]
    return words[0]


def vm_name_of(slot):
    for d in os.listdir(slot) if os.path.isdir(slot) else []:
        if d.startswith("keldo_") and os.path.isdir(os.path.join(slot, d)):
            return d
    return None


class Sample:
    """What a process had used at one moment: own CPU (schedstat) and reaped children's."""

    def __init__(self, pid):
        self.t = time.time()
        self.own_s = wl.sched_ns(pid) / 1e9
        self.children_s = sum(stat_fields(pid)[2:4])


def real_cost_percent(own_pct, calls_by_kind, seconds, form):
    ms = sum(n * (REAL_MS[form] + REAL_MS["vboxsvc"]) for n in calls_by_kind.values())
    return own_pct + 100 * ms / 1000 / seconds


def start_batch(build, root, n, total, tag=""):
    name = "%d%s" % (n, tag)
    job = wl.make_job(os.path.join(root, "job-" + name), ["idle"], SETTINGS)
    home = os.path.join(root, "home-" + name)
    os.makedirs(home, exist_ok=True)
    tasks = [wl.Task(build, job, os.path.join(root, "b%s-t%02d" % (name, i)), home=home,
                     script=["%d abort" % total], args=["--max-restarts", "0"],
                     timeout=total + 120)
             for i in range(n)]
    return {"n": n, "home": home, "tasks": tasks}


def wait_online(task, out):
    pid = task.wait_for_wrapper(180)
    if pid and task.wait_for_text("Successfully started VM", 600):
        out[task.slot] = pid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--slots", default="1,8,32")
    ap.add_argument("--docs")
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    floor_bin = os.path.join(build.dir, "bench", "floor_program")
    seconds = 60 * a.minutes
    total = seconds + 900
    root = wl.scratch("dravik-whole-")
    sizes = [int(s) for s in a.slots.split(",")]
    result = {"machine": wl.machine_description(), "window_s": seconds, "real_ms": REAL_MS,
              "real_ms_source": "measured on the real VBoxManage 7.2 (see the issue of the "
                                "real tool); constants, not measured here"}
    batches, floors, pids, floor_host = [], {}, {}, None
    try:
        # The floors watch a VM of their own (its dravik is not measured), so that their calls
        # are not counted as a measured task's.
        floor_host = start_batch(build, root, 1, total, "-floor")
        batches = [start_batch(build, root, n, total) for n in sizes]
        threads = [threading.Thread(target=wait_online, args=(t, pids))
                   for b in batches + [floor_host] for t in b["tasks"]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first = floor_host["tasks"][0]
        vm_dir = vm_name_of(first.slot)
        vm_pid = int(re.search(r"PID = '(\d+)'", first.stderr_text()).group(1))
        log = os.path.join(first.slot, vm_dir, "Logs", "VBox.log")
        for label, ticks in FLOOR_TICKS.items():
            floors[label] = subprocess.Popen(
                [floor_bin, vm_dir, log, str(vm_pid), os.path.join(root, "shm%d" % ticks),
                 str(seconds + 120), str(ticks)],
                env=wl.env_for(build, first.home), stdout=subprocess.DEVNULL)
        time.sleep(15)  # past the first poll of every loop and the floors' first call

        def calls_of(b):
            return [c for c in wl.Task.calls(b["tasks"][0])]

        before = {}
        for b in batches:
            before[b["n"]] = len(calls_of(b))
        s0 = {slot: Sample(pid) for slot, pid in pids.items()}
        f0 = {label: Sample(p.pid) for label, p in floors.items()}
        time.sleep(seconds)
        s1 = {slot: Sample(pid) for slot, pid in pids.items() if os.path.exists("/proc/%d" % pid)}
        f1 = {label: Sample(p.pid) for label, p in floors.items()}
        result["batches"] = []
        for b in batches:
            new = calls_of(b)[before[b["n"]]:]
            runs = []
            for t in b["tasks"]:
                name = vm_name_of(t.slot)
                if t.slot not in s1 or t.slot not in s0 or not name:
                    runs.append({"slot": t.slot, "error": "not monitoring throughout"})
                    continue
                span = s1[t.slot].t - s0[t.slot].t
                kinds = {}
                for argv in new:
                    if name in argv:
                        k = kind_of(argv)
                        kinds[k] = kinds.get(k, 0) + 1
                own = 100 * (s1[t.slot].own_s - s0[t.slot].own_s) / span
                children = 100 * (s1[t.slot].children_s - s0[t.slot].children_s) / span
                runs.append({"slot": t.slot, "window_s": span, "own_percent": own,
                             "children_percent_vboxsim": children, "calls": kinds,
                             "calls_per_minute": 60 * sum(kinds.values()) / span,
                             "real_percent_launcher": real_cost_percent(own, kinds, span,
                                                                        "launcher"),
                             "real_percent_direct": real_cost_percent(own, kinds, span,
                                                                      "direct")})
            ok = [r for r in runs if "own_percent" in r]
            kinds_all = {}
            for r in ok:
                for k, v in r["calls"].items():
                    kinds_all[k] = kinds_all.get(k, 0) + v
            result["batches"].append({
                "slots": b["n"], "monitored": len(ok),
                "median_own_percent": wl.median([r["own_percent"] for r in ok]),
                "median_children_percent_vboxsim":
                    wl.median([r["children_percent_vboxsim"] for r in ok]),
                "median_calls_per_minute": wl.median([r["calls_per_minute"] for r in ok]),
                "calls_per_task_by_kind": {k: v / max(1, len(ok)) for k, v in kinds_all.items()},
                "median_real_percent_launcher":
                    wl.median([r["real_percent_launcher"] for r in ok]),
                "max_real_percent_launcher":
                    max([r["real_percent_launcher"] for r in ok], default=None),
                "median_real_percent_direct": wl.median([r["real_percent_direct"] for r in ok]),
                "runs": runs})
        result["floors"] = []
        for label, ticks in FLOOR_TICKS.items():
            span = f1[label].t - f0[label].t
            own = 100 * (f1[label].own_s - f0[label].own_s) / span
            calls = {"showvminfo": span / (ticks / 10)}
            result["floors"].append({
                "label": label, "window_s": span, "own_percent": own,
                "children_percent_vboxsim":
                    100 * (f1[label].children_s - f0[label].children_s) / span,
                "calls_per_minute": 60 * calls["showvminfo"] / span,
                "real_percent_launcher": real_cost_percent(own, calls, span, "launcher"),
                "real_percent_direct": real_cost_percent(own, calls, span, "direct")})
    finally:
        for p in floors.values():
            p.kill()
            p.wait()
        for b in batches + ([floor_host] if floor_host else []):
            for t in b["tasks"]:
                pid = pids.get(t.slot)
                for kill in (lambda: pid and os.kill(pid, 9), lambda: os.killpg(t.proc.pid, 9)):
                    try:
                        kill()
                    except OSError:
                        pass
                t.wait(timeout=60)
            wl.scrub_home(build, b["home"])
        wl.kill_vm_processes(root)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    summary = {k: v for k, v in result.items() if k != "batches"}
    summary["batches"] = [{k: v for k, v in b.items() if k != "runs"}
                          for b in result.get("batches", [])]
    print(json.dumps(summary, indent=1))
    if a.docs and result.get("batches"):
        write_docs(result, a.docs)


def machine(m):
    return ("Machine: %s, %s cores (shared with other jobs; load at start %s), %s, Linux %s."
            % (m.get("cpu"), m.get("cores"), m.get("load_at_start"), m.get("memory"),
               m.get("kernel")))


def fmt(v, digits=3):
    return "-" if v is None else ("%." + str(digits) + "g") % v


def markdown(r):
    lines = [
        machine(r["machine"]), "",
        "One window of %d s; batches of tasks side by side, each against a VirtualBox home of "
        "its own, and the floor program against a VM of its own. Own CPU from schedstat "
        "(every thread); the tool processes' CPU on vboxsim from cutime + cstime (10 ms "
        "ticks). The real-host figures multiply the calls by the real `VBoxManage` 7.2's CPU "
        "per call, **taken from a measurement on the real tool, not measured here**: %g ms "
        "through the launcher `/usr/bin/VBoxManage`, %g ms with the binary called directly, "
        "plus %g ms in `VBoxSVC`; only `showvminfo` was measured, other kinds are counted at "
        "the same cost." % (r["window_s"], r["real_ms"]["launcher"], r["real_ms"]["direct"],
                             r["real_ms"]["vboxsvc"]),
        "",
        "| who | tasks | own % of a core | tool processes % (vboxsim) | tool calls / minute "
        "| calls per task by kind | whole cost % on a real host (launcher) | (binary direct) |",
        "|---|---|---|---|---|---|---|---|"]
    for f in r["floors"]:
        lines.append("| %s | 1 | %s | %s | %s | showvminfo | %s | %s |" % (
            f["label"], fmt(f["own_percent"]), fmt(f["children_percent_vboxsim"]),
            fmt(f["calls_per_minute"]), fmt(f["real_percent_launcher"]),
            fmt(f["real_percent_direct"])))
    for b in r["batches"]:
        kinds = ", ".join("%s %s" % (k, fmt(v, 2))
                          for k, v in sorted(b["calls_per_task_by_kind"].items()))
        lines.append("| dravik (median; max) | %d of %d | %s | %s | %s | %s | **%s** (max %s) | %s |"
                     % (b["monitored"], b["slots"], fmt(b["median_own_percent"]),
                        fmt(b["median_children_percent_vboxsim"]),
                        fmt(b["median_calls_per_minute"]), kinds or "none",
                        fmt(b["median_real_percent_launcher"]),
                        fmt(b["max_real_percent_launcher"]),
                        fmt(b["median_real_percent_direct"])))
    worst = max(b["max_real_percent_launcher"] or 0 for b in r["batches"])
    meds = [b["median_real_percent_launcher"] for b in r["batches"] if b["median_real_percent_launcher"]]
    spread = (max(meds) / min(meds) - 1) * 100 if meds else 0
    calls = max(b["median_calls_per_minute"] or 0 for b in r["batches"])
    lines += ["", "Budgets: tool calls at most one a minute in steady state -> %s (%s); whole "
              "cost per task on a real host at most 0.15 %% of a core -> worst task %s %% (%s); "
              "flat from 1 to 32 slots -> medians within %.0f %%." % (
                  fmt(calls), "met" if calls <= 1 else "not met", fmt(worst),
                  "met" if worst <= 0.15 else "not met", spread),
              "", "![Whole cost per task on a real host](whole_cost.svg)"]
    return "\n".join(lines)


def svg(r):
    bars = [(f["label"], f["own_percent"], f["real_percent_launcher"] - f["own_percent"])
            for f in r["floors"]]
    bars += [("dravik, %d slots" % b["slots"], b["median_own_percent"],
              b["median_real_percent_launcher"] - b["median_own_percent"])
             for b in r["batches"]]
    # Scaled to the budget; a bar far above it (the floor with the tool every second) is cut
    # and carries its value.
    top = 0.3
    w, h, left, bw = 640, 300, 60, 70
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="11">' % (w, h + 60)]

    def y(v):
        return 20 + h - h * v / top
    out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="red" stroke-dasharray="4"/>'
               % (left, y(0.15), w - 10, y(0.15)))
    out.append('<text x="%d" y="%.1f" fill="red">budget 0.15 %%</text>' % (w - 110, y(0.15) - 4))
    for i, (label, own, tool) in enumerate(bars):
        x = left + 20 + i * (bw + 25)
        shown_own, shown_all = min(own, top), min(own + tool, top)
        out.append('<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="#4477aa"/>'
                   % (x, y(shown_own), bw, h * shown_own / top))
        out.append('<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="#ddaa33"/>'
                   % (x, y(shown_all), bw, h * (shown_all - shown_own) / top))
        out.append('<text x="%d" y="%.1f">%.3f%s</text>'
                   % (x + 5, y(shown_all) + (12 if own + tool > top else -3), own + tool,
                      " (cut)" if own + tool > top else ""))
        out.append('<text x="%d" y="%d" font-size="9">%s</text>' % (x, h + 35, label[:24]))
    out.append('<text x="5" y="14">%% of one core per task on a real host: own (blue) + tool '
               'calls at the real per-call CPU (yellow)</text>')
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (left, 20 + h, w - 10, 20 + h))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_docs(r, docs):
    path = os.path.join(docs, "performance.md")
    wrapper_report.replace_region(path, "whole", markdown(r), "The whole cost on a real host")
    with open(os.path.join(docs, "whole_cost.svg"), "w") as f:
        f.write(svg(r))


if __name__ == "__main__":
    main()

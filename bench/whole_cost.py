#!/usr/bin/env python3
# The whole cost of watching a VM, in one run: batches of 1, 8 and 32 steady tasks on vboxsim
# (an idle guest, no checkpoint inside the window; each batch against a VirtualBox home of its
# own), a batch of 8 that count traffic, side by side with the floor program
# (floor_program.cpp) against a VM of its own. Per task: dravik's own CPU (schedstat, every
# thread), the CPU of the processes it started and reaped (cutime + cstime), and its tool
# calls by kind (vboxsim's calls log). Then the product with the real tool's CPU per call of
# each kind (bench/real_call_cost.py's JSON): the whole management cost per task on a real
# host, for dravik and for the floor.
#
#   whole_cost.py BUILD_DIR OUT.json [--minutes 10] [--slots 1,8,32] [--traffic-slots 8]
#                 [--real-calls real_call_cost.json] [--docs DOCS_DIR]
#   whole_cost.py BUILD_DIR OUT.json --recompute RAW.json [--real-calls ...] [--docs ...]
#                 the real-host figures anew from an earlier run's output, without a window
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
TRAFFIC_SETTINGS = "<enable_network>1</enable_network>\n"
TRAFFIC_ARGS = ["--set", "prefs.daily_xfer_limit_mb=1000"]

# CPU per call of the real VBoxManage, in ms, by kind of call: the calling process tree through
# the launcher /usr/bin/VBoxManage (on a host with the driver loaded) and with the binary
# called directly, and the service's (VBoxSVC, VBoxXPCOMIPCD) extra CPU a call. Measured by
# bench/real_call_cost.py in the real root, read from its JSON (--real-calls). Without it, the
# figures of an earlier measurement of `showvminfo` alone (40 calls in a row on VirtualBox 7.2,
# no VM running), for every kind.
EARLIER_MS = {"showvminfo": {"launcher": 79.0, "direct": 44.0, "vboxsvc": 25.0,
                             "measured_as": "showvminfo"}}
EARLIER_SOURCE = ("taken from an earlier measurement (not from this run's machine): `showvminfo` "
                  "only, 40 calls in a row on VirtualBox 7.2, every kind counted at its cost")
# Kinds of call counted on vboxsim with no measurement of their own -> the measured kind whose
# figures they take.
NEAREST = {"controlvm resume": "controlvm pause", "snapshot restorecurrent": "snapshot take",
           "bandwidthctl add": "bandwidthctl set"}


def load_per_call(path):
    """(kind -> figures, where they come from); the earlier figures when path has none."""
    try:
        with open(path) as f:
            r = json.load(f)
        return r["per_call_ms"], ("measured by `bench/real_call_cost.py` on VirtualBox %s in "
                                  "the real root, %d calls per kind and way, load at start "
                                  "%s" % (r["version"], r["reps"],
                                          r["machine"].get("load_at_start")))
    except (OSError, ValueError, KeyError):
        return EARLIER_MS, EARLIER_SOURCE


def figures_for(table, kind):
    """The per-call figures for a kind counted on vboxsim, and the measured kind they are of."""
    k = kind if kind in table else NEAREST.get(kind, "showvminfo")
    if k not in table:
        k = "showvminfo"
    return table[k], table[k].get("measured_as", k)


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
    if words[0] in ("controlvm", "debugvm", "snapshot", "bandwidthctl") and len(words) >= 3:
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


def real_cost_percent(own_pct, calls_by_kind, seconds, form, table):
    ms = 0.0
    for kind, n in calls_by_kind.items():
        t, _ = figures_for(table, kind)
        ms += n * (t[form] + t["vboxsvc"])
    return own_pct + 100 * ms / 1000 / seconds


def apply_costs(result, table, source):
    """The real-host figures of every run, batch and floor from the calls counted on vboxsim."""
    result["real_ms"] = table
    result["real_ms_source"] = source
    used = {}
    for b in result.get("batches", []):
        ok = [r for r in b["runs"] if "own_percent" in r]
        for r in ok:
            for form in ("launcher", "direct"):
                r["real_percent_" + form] = real_cost_percent(r["own_percent"], r["calls"],
                                                              r["window_s"], form, table)
            for k in r["calls"]:
                used[k] = figures_for(table, k)[1]
        b["median_real_percent_launcher"] = wl.median([r["real_percent_launcher"] for r in ok])
        b["max_real_percent_launcher"] = max([r["real_percent_launcher"] for r in ok],
                                             default=None)
        b["median_real_percent_direct"] = wl.median([r["real_percent_direct"] for r in ok])
    for f in result.get("floors", []):
        calls = {"showvminfo": f["calls_per_minute"] * f["window_s"] / 60}
        for form in ("launcher", "direct"):
            f["real_percent_" + form] = real_cost_percent(f["own_percent"], calls,
                                                          f["window_s"], form, table)
    result["kinds_counted_as"] = used
    # Traffic counting for the batches without it: the traffic batch's extra calls a task (its
    # debugvm calls) at their per-call cost, added to each batch's median.
    traffic = [b for b in result.get("batches", []) if b.get("traffic")]
    if traffic:
        t = traffic[0]
        extra = {k: v for k, v in t["calls_per_task_by_kind"].items() if k.startswith("debugvm")}
        window = wl.median([r["window_s"] for r in t["runs"] if "window_s" in r])
        for b in result["batches"]:
            if b.get("traffic"):
                continue
            for form in ("launcher", "direct"):
                b["median_real_percent_%s_with_traffic" % form] = (
                    b["median_real_percent_" + form] +
                    real_cost_percent(0, extra, window, form, table))
        result["traffic_extra_calls_per_task"] = extra
        result["traffic_window_s"] = window


def start_batch(build, root, n, total, tag="", traffic=False):
    """n steady tasks against a home of their own; with traffic, the job has a network and the
    client a daily transfer limit, so that dravik reads the VM's traffic counters."""
    name = "%d%s" % (n, tag)
    settings = SETTINGS + (TRAFFIC_SETTINGS if traffic else "")
    job = wl.make_job(os.path.join(root, "job-" + name), ["idle"], settings)
    home = os.path.join(root, "home-" + name)
    os.makedirs(home, exist_ok=True)
    args = ["--max-restarts", "0"] + (TRAFFIC_ARGS if traffic else [])
    tasks = [wl.Task(build, job, os.path.join(root, "b%s-t%02d" % (name, i)), home=home,
                     script=["%d abort" % total], args=args, timeout=total + 120)
             for i in range(n)]
    return {"n": n, "home": home, "tasks": tasks, "traffic": traffic}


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
    ap.add_argument("--traffic-slots", default="8",
                    help="batch sizes whose tasks count traffic (empty: none)")
    ap.add_argument("--docs")
    ap.add_argument("--real-calls", help="bench/real_call_cost.py's JSON (default: "
                    "BUILD/bench-results/real_call_cost.json)")
    ap.add_argument("--recompute", metavar="RAW.json",
                    help="no window: the real-host figures anew from an earlier run's output")
    a = ap.parse_args()
    table, source = load_per_call(a.real_calls or os.path.join(
        os.path.abspath(a.build), "bench-results", "real_call_cost.json"))
    if a.recompute:
        with open(a.recompute) as f:
            result = json.load(f)
    else:
        result = measure(a)
    apply_costs(result, table, source)
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    summary = {k: v for k, v in result.items() if k != "batches"}
    summary["batches"] = [{k: v for k, v in b.items() if k != "runs"}
                          for b in result.get("batches", [])]
    print(json.dumps(summary, indent=1))
    if a.docs and result.get("batches"):
        write_docs(result, a.docs)


def measure(a):
    """One window: the calls by kind and the own CPU of every task and floor."""
    build = wl.Build(a.build)
    build.check()
    floor_bin = os.path.join(build.dir, "bench", "floor_program")
    seconds = 60 * a.minutes
    total = seconds + 900
    root = wl.scratch("dravik-whole-")
    sizes = [int(s) for s in a.slots.split(",")]
    result = {"machine": wl.machine_description(), "window_s": seconds}
    batches, floors, pids, floor_host = [], {}, {}, None
    try:
        # The floors watch a VM of their own (its dravik is not measured), so that their calls
        # are not counted as a measured task's.
        floor_host = start_batch(build, root, 1, total, "-floor")
        batches = [start_batch(build, root, n, total) for n in sizes]
        batches += [start_batch(build, root, int(n), total, "-traffic", traffic=True)
                    for n in a.traffic_slots.split(",") if n]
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
            before[id(b)] = len(calls_of(b))
        s0 = {slot: Sample(pid) for slot, pid in pids.items()}
        f0 = {label: Sample(p.pid) for label, p in floors.items()}
        time.sleep(seconds)
        s1 = {slot: Sample(pid) for slot, pid in pids.items() if os.path.exists("/proc/%d" % pid)}
        f1 = {label: Sample(p.pid) for label, p in floors.items()}
        result["batches"] = []
        for b in batches:
            new = calls_of(b)[before[id(b)]:]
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
                             "calls_per_minute": 60 * sum(kinds.values()) / span})
            ok = [r for r in runs if "own_percent" in r]
            kinds_all = {}
            for r in ok:
                for k, v in r["calls"].items():
                    kinds_all[k] = kinds_all.get(k, 0) + v
            result["batches"].append({
                "slots": b["n"], "traffic": b["traffic"], "monitored": len(ok),
                "median_own_percent": wl.median([r["own_percent"] for r in ok]),
                "median_children_percent_vboxsim":
                    wl.median([r["children_percent_vboxsim"] for r in ok]),
                "median_calls_per_minute": wl.median([r["calls_per_minute"] for r in ok]),
                "calls_per_task_by_kind": {k: v / max(1, len(ok)) for k, v in kinds_all.items()},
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
                "calls_per_minute": 60 * calls["showvminfo"] / span})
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
    return result


def machine(m):
    return ("Machine: %s, %s cores (shared with other jobs; load at start %s), %s, Linux %s."
            % (m.get("cpu"), m.get("cores"), m.get("load_at_start"), m.get("memory"),
               m.get("kernel")))


def fmt(v, digits=3):
    return "-" if v is None else ("%." + str(digits) + "g") % v


def markdown(r):
    t = r["real_ms"]
    used = ", ".join(
        "`%s` %s + %s ms (%s ms direct)%s" % (
            k, fmt(figures_for(t, k)[0]["launcher"]), fmt(figures_for(t, k)[0]["vboxsvc"]),
            fmt(figures_for(t, k)[0]["direct"]),
            "" if m == k else " as `%s`" % m)
        for k, m in sorted(r.get("kinds_counted_as", {}).items()))
    lines = [
        machine(r["machine"]), "",
        "One window of %d s; batches of tasks side by side, each against a VirtualBox home of "
        "its own (one batch with traffic counting: a job with a network, a client with a daily "
        "transfer limit), and the floor program against a VM of its own. Own CPU from "
        "schedstat (every thread); the tool processes' CPU on vboxsim from cutime + cstime "
        "(10 ms ticks). The real-host figures multiply the calls by the real `VBoxManage`'s "
        "CPU per call of each kind (the calling process tree through the launcher, on a host "
        "with the driver, or the binary called directly, plus the service's), %s. Per kind "
        "counted here, launcher + service a call: %s." % (r["window_s"], r["real_ms_source"],
                                                         used or "none"),
        "",
        "| who | tasks | own % of a core | tool processes % (vboxsim) | tool calls / minute "
        "| calls per task by kind | whole cost % on a real host (launcher) | (binary direct) "
        "| with traffic counting (launcher; direct) |",
        "|---|---|---|---|---|---|---|---|---|"]
    for f in r["floors"]:
        lines.append("| %s | 1 | %s | %s | %s | showvminfo | %s | %s | - |" % (
            f["label"], fmt(f["own_percent"]), fmt(f["children_percent_vboxsim"]),
            fmt(f["calls_per_minute"]), fmt(f["real_percent_launcher"]),
            fmt(f["real_percent_direct"])))
    for b in r["batches"]:
        kinds = ", ".join("%s %s" % (k, fmt(v, 2))
                          for k, v in sorted(b["calls_per_task_by_kind"].items()))
        if b.get("traffic"):
            traffic = "(counted: this batch)"
        elif "median_real_percent_launcher_with_traffic" in b:
            traffic = "%s; %s" % (fmt(b["median_real_percent_launcher_with_traffic"]),
                                  fmt(b["median_real_percent_direct_with_traffic"]))
        else:
            traffic = "-"
        lines.append("| dravik%s (median; max) | %d of %d | %s | %s | %s | %s | **%s** (max %s) "
                     "| %s | %s |"
                     % (", traffic counted" if b.get("traffic") else "", b["monitored"],
                        b["slots"], fmt(b["median_own_percent"]),
                        fmt(b["median_children_percent_vboxsim"]),
                        fmt(b["median_calls_per_minute"]), kinds or "none",
                        fmt(b["median_real_percent_launcher"]),
                        fmt(b["max_real_percent_launcher"]),
                        fmt(b["median_real_percent_direct"]), traffic))
    plain = [b for b in r["batches"] if not b.get("traffic")]
    counted = [b for b in r["batches"] if b.get("traffic")]
    worst = max(b["max_real_percent_launcher"] or 0 for b in plain)
    worst_t = max([b["max_real_percent_launcher"] or 0 for b in counted], default=None)
    meds = [b["median_real_percent_launcher"] for b in plain
            if b["median_real_percent_launcher"]]
    spread = (max(meds) / min(meds) - 1) * 100 if meds else 0
    calls = max(b["median_calls_per_minute"] or 0 for b in plain)
    with_t = "" if worst_t is None else "; counting traffic, worst task %s %% (%s)" % (
        fmt(worst_t), "met" if worst_t <= 0.15 else "not met")
    lines += ["", "Budgets: tool calls at most one a minute in steady state -> %s (%s); whole "
              "cost per task on a real host (launcher) at most 0.15 %% of a core -> worst task "
              "%s %% (%s)%s; flat from 1 to 32 slots -> medians within %.0f %%."
              % (fmt(calls), "met" if calls <= 1 else "not met", fmt(worst),
                 "met" if worst <= 0.15 else "not met", with_t, spread)]
    if r.get("traffic_extra_calls_per_task") is not None:
        lines += ["", "With traffic counting: the traffic batch's extra calls a task in its "
                  "window (%s in %d s) at their per-call cost, added to each batch's median."
                  % (", ".join("%s %s" % (k, fmt(v, 2)) for k, v in
                               sorted(r["traffic_extra_calls_per_task"].items())) or "none",
                     r["traffic_window_s"])]
    lines += ["", "![Whole cost per task on a real host](whole_cost.svg)"]
    return "\n".join(lines)


def svg(r):
    bars = [(f["label"], f["own_percent"], f["real_percent_launcher"] - f["own_percent"])
            for f in r["floors"]]
    bars += [("dravik, %d slots%s" % (b["slots"], ", traffic" if b.get("traffic") else ""),
              b["median_own_percent"],
              b["median_real_percent_launcher"] - b["median_own_percent"])
             for b in r["batches"]]
    # Scaled to the budget; a bar far above it (the floor with the tool every second) is cut
    # and carries its value.
    top = 0.3
    h, left, bw = 300, 60, 70
    w = max(640, left + 20 + len(bars) * (bw + 25) + 10)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="11">' % (w, h + 60)]

    def y(v):
        return 20 + h - h * v / top
    out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="red" stroke-dasharray="4"/>'
               % (left, y(0.15), w - 10, y(0.15)))
    out.append('<text x="%d" y="%.1f" fill="red">bar 0.15 %%</text>' % (2, y(0.15) + 4))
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
    out.append('<text x="5" y="14">% of one core per task on a real host: own (blue) + tool '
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

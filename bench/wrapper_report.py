#!/usr/bin/env python3
# Turns the results of the benchmarks, the soak, the security sweep and the fuzz runs into the
# tables of docs/performance.md, docs/reliability.md, docs/security.md and
# bench/results/wrapper.md. Each page keeps its written text; only the regions between
# "<!-- NAME:begin -->" and "<!-- NAME:end -->" are replaced, and only for the results given.
#
#   wrapper_report.py DOCS_DIR RESULT.json... [--fuzz build-fuzz/fuzz-results.md]
#                     [--text REGION=FILE]   (a text file verbatim into performance.md)

import json
import os
import sys


def replace_region(path, name, body, heading=None):
    """Replaces the region NAME of the page at path with body; a page without the region gets
    it at its end, under "## heading" when one is given."""
    text = open(path).read() if os.path.exists(path) else ""
    begin, end = "<!-- %s:begin -->" % name, "<!-- %s:end -->" % name
    block = begin + "\n" + body.rstrip() + "\n" + end
    if begin in text and end in text:
        a = text.index(begin)
        b = text.index(end) + len(end)
        text = text[:a] + block + text[b:]
    else:
        title = "## %s\n\n" % heading if heading else ""
        text = text.rstrip() + "\n\n" + title + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def fmt(x, digits=3):
    if x is None:
        return "-"
    if isinstance(x, float):
        return ("%%.%dg" % digits) % x
    return str(x)


def machine(m):
    return "Machine: %s, %s cores (shared with other jobs; load at start %s), %s, Linux %s." % (
        m.get("cpu"), m.get("cores"), m.get("load_at_start"), m.get("memory"), m.get("kernel"))


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(fmt(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def wrapper_section(w, docs):
    lines = [machine(w["machine"]), ""]
    mon = w.get("monitor", [])
    if mon:
        lines.append("Own CPU of the dravik process (all its threads, from "
                     "/proc/<pid>/task/*/schedstat; the `VBoxManage` children not counted) over a "
                     "%g-minute window while it monitors a running, idle VM (no checkpoint inside "
                     "the window). One task per log size, run side by side. A state query is one "
                     "`showvminfo`; the main loop asks it at a change, after an own action and "
                     "every poll_interval (10) s." % w["minutes"])
        lines.append("")
        rows = []
        for r in mon:
            if "error" in r:
                rows.append([r["label"], r["error"]] + ["-"] * 9)
                continue
            rows.append([r["label"], r.get("log_bytes_actual"), round(r["window_s"]), r["polls"],
                         r.get("tool_calls_per_minute"), r["cpu_s"], r["cpu_s_per_hour"],
                         r["cpu_ms_per_poll"], r["core_percent"],
                         "%s -> %s" % (r["fds_first"], r["fds_last"]),
                         "%s -> %s (peak %s)" % (r["rss_kb_first"], r["rss_kb_last"], r["hwm_kb"])])
        lines.append(table(["VBox.log", "bytes", "window s", "state queries",
                            "tool calls / minute", "CPU s", "CPU s / hour",
                            "CPU ms / state query", "% of one core", "open fds", "RSS KB"], rows))
        ok = [r for r in mon if "cpu_ms_per_poll" in r and r["cpu_ms_per_poll"]]
        if ok:
            vals = [r["core_percent"] for r in ok]
            spread = (max(vals) - min(vals)) / min(vals) * 100 if min(vals) else float("nan")
            worst = max(r["core_percent"] for r in ok)
            lines += ["", "Budget: at most 0.1 %% of one core -> worst %.4f %% (%s). "
                      "Flat within 20 %% across log sizes -> spread %.0f %% (%s). "
                      "Peak RSS under 8 MB -> %s KB (%s)." % (
                          worst, "met" if worst <= 0.1 else "MISSED", spread,
                          "met" if spread <= 20 else "MISSED",
                          max(r["hwm_kb"] for r in ok),
                          "met" if max(r["hwm_kb"] for r in ok) < 8192 else "MISSED")]
            lines += ["", "![Own CPU against VM log size, with the floor](cpu_per_poll.png)"]
        other = sorted({c for r in mon for c in r.get("other_calls", [])})
        if other:
            lines += ["", "Tool calls in the window other than the state poll: " +
                      ", ".join("`%s`" % c for c in other) + "."]
    ch = w.get("children")
    if ch and "polls" in ch:
        lines += ["", "Processes started by the wrapper (strace -f on clone/fork/execve over "
                  "%d s): %d process starts, %d execs (%s), %d polls, %d tool calls -> %s "
                  "process starts per poll (budget: exactly one, no shell)." % (
                      ch["seconds"], ch["process_starts"], ch["execs"],
                      ", ".join(ch["exec_targets"]), ch["polls"], ch["tool_calls"],
                      fmt(ch["starts_per_poll"]))]
    st = w.get("startup")
    if st:
        runs = w.get("startup_runs", [])
        lines += ["", "Start of the wrapper to VM online (the first poll that logs the "
                  "state `running`), median of %d runs, from strace time stamps of the main "
                  "thread:" % len([r for r in runs if "total_s" in r]), ""]
        lines.append(table(["", "seconds"], [["total", st["total_s"]],
                                             ["in the bring-up's own sleeps", st["sleeps_s"]],
                                             ["the rest (tool calls, files, own work)",
                                              st["rest_s"]]]))
        lines += ["", "Runs: " + "; ".join(
            "%s s (sleeps %s)" % (fmt(r.get("total_s")), fmt(r.get("sleeps_s")))
            if "total_s" in r else r.get("error", "?") for r in runs) + "."]
    return "\n".join(lines)


def plot(rows, floor, path):
    """Own CPU (% of one core) against the VM log size, with the floor program's own CPU and
    dravik's from the side-by-side windows when given."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(6.5, 3.8))
    top = 0
    if rows:
        xs = [max(1, r.get("log_bytes_actual") or 1) for r in rows]
        ys = [r["core_percent"] for r in rows]
        top = max(ys)
        ax.plot(xs, ys, "o-", label="dravik, one task per log size (%d-min windows)" %
                round(rows[0]["window_s"] / 60))
        for x, y, r in zip(xs, ys, rows):
            ax.annotate(r["label"], (x, y), textcoords="offset points", xytext=(4, 6), fontsize=8)
    if floor:
        pts = [floor[k] for k in ("default log", "100 MB log") if k in floor]
        if pts:
            fx = [max(1, p["log_bytes"]) for p in pts]
            ax.plot(fx, [p["dravik_core_percent"] for p in pts], "s--",
                    label="dravik beside the floor (same VM, same window)")
            ax.plot(fx, [p["floor_core_percent"] for p in pts], "^:",
                    label="floor program, tool every 1 s")
            if all("floor10_core_percent" in p for p in pts):
                ax.plot(fx, [p["floor10_core_percent"] for p in pts], "v:",
                        label="floor program, tool every 10 s")
            top = max([top] + [p["dravik_core_percent"] for p in pts] +
                      [p["floor_core_percent"] for p in pts])
    ax.set_xscale("log")
    ax.set_ylim(0, top * 1.6 if top else 1)
    ax.set_xlabel("VBox.log size (bytes)")
    ax.set_ylabel("own CPU (% of one core)")
    ax.set_title("dravik's own CPU while monitoring, against VM log size")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def slots_section(s):
    lines = [machine(s["machine"]), ""]
    a = s.get("alone", {})
    m = s.get("many", {})
    lines.append("Each task: a VM that sleeps %d s and powers off; the wrapper's own CPU (all "
                 "threads, schedstat) over a %d-s window in the monitoring loop; the whole task: "
                 "the wrapper plus the `VBoxManage` processes it reaped "
                 "(utime+stime+cutime+cstime, 10 ms ticks); VirtualBox home shared by the batch."
                 % (s["window_s"] + 45, s["window_s"]))
    lines.append("")
    rows = [["1 (alone, median of %d)" % len(a.get("runs", [])), a.get("finished_ok"), "-",
             a.get("median_cpu_s_per_hour"), a.get("median_core_percent"),
             a.get("median_task_core_percent"), a.get("median_tool_calls_per_minute"), "-", "-"]]
    if m:
        rows.append([m["tasks"], m["finished_ok"], len(m["registered_after"]) + len(m["leftovers"]),
                     m["median_cpu_s_per_hour"], m["median_core_percent"],
                     m["median_task_core_percent"], m["median_tool_calls_per_minute"],
                     m["max_cpu_s_per_hour"], m["median_wall_s"]])
    lines.append(table(["tasks at once", "finished with status 0", "VMs/folders left",
                        "median own CPU s / hour", "median % of one core",
                        "median whole task % of one core", "tool calls / minute / task",
                        "max own CPU s / hour", "median task wall s"], rows))
    if s.get("ratio_cpu"):
        r = s["ratio_cpu"]
        lines += ["", "Per-task wrapper cost with %d at once: %.2f x the cost alone (budget: "
                  "within 20 %%, %s)." % (m["tasks"], r, "met" if r <= 1.2 else "MISSED")]
    return "\n".join(lines)


def floor_section(f):
    lines = [machine(f["machine"]), ""]
    lines.append("Windows of %g minutes, dravik and the floor program side by side against the "
                 "same idle vboxsim VM; own CPU from /proc/PID/task/*/schedstat; the whole task "
                 "from utime+stime+cutime+cstime of dravik (its reaped `VBoxManage` children "
                 "included, 10 ms ticks); system calls from `strace -c -p` over %g s after each "
                 "window (every thread of dravik)." % (f["minutes_per_window"],
                                                       f.get("strace_seconds", 30)))
    lines.append("")
    rows = []
    for label in ("default log", "100 MB log"):
        r = f.get(label)
        if not r:
            continue
        sd, sf = r.get("strace_dravik") or {}, r.get("strace_floor") or {}
        rows.append([label, r["log_bytes"], round(r["window_s"]), r["dravik_core_percent"],
                     r["floor_core_percent"], "**%.2f**" % r["ratio"] if r.get("ratio") else "-",
                     r.get("floor10_core_percent"),
                     "%.2f" % r["ratio_floor10"] if r.get("ratio_floor10") else "-",
                     r["task_core_percent_with_children"], r["dravik_vboxmanage_per_minute"],
                     sd.get("per_second"), sf.get("per_second"),
                     (r.get("strace_floor10") or {}).get("per_second"),
                     "%s (peak %s)" % (r["rss_kb_max"], r["hwm_kb"])])
    lines.append(table(["VBox.log", "bytes", "window s", "dravik own % of one core",
                        "floor own % (tool 1 s)", "dravik ÷ floor",
                        "floor own % (tool 10 s)", "dravik ÷ floor (10 s)", "dravik whole task %",
                        "`VBoxManage` / minute (dravik)", "syscalls/s dravik", "syscalls/s floor",
                        "syscalls/s floor (10 s)", "dravik RSS KB"], rows))
    for label in ("default log", "100 MB log"):
        r = f.get(label)
        if r and r.get("strace_dravik"):
            lines += ["", "System calls of dravik in %g s, %s: " % (f.get("strace_seconds", 30),
                                                                     label) +
                      ", ".join("%s %d" % (k, v) for k, v in r["strace_dravik"]["top"]) + "."]
    return "\n".join(lines)


def soak_section(s):
    lines = []
    if "kills" in s:
        k = s["kills"]
        lines.append(machine(s["machine"]))
        lines.append("")
        spread = [r for r in k if not r.get("fault")]
        held = [r for r in k if r.get("fault")]
        lines.append("%d tasks, each killed once with SIGKILL by clientsim's `kill` action at a "
                     "moment spread over a baseline run of %.0f s (seed %s), and %d more with the "
                     "kill held inside one step by a one-shot vboxsim `hang 4`; checkpoint "
                     "interval %d s plus the wrapper's random offset of that run. %d of %d held "
                     "every check (finished with status 0, nothing left in the VirtualBox home "
                     "or the slot, elapsed time lost at most the interval in force)." % (
                         len(spread), s["baseline"]["wall_s"], s["seed"], len(held),
                         s["interval_s"], s["kills_ok"], len(k)))
        lines.append("")
        by = {}
        for r in k:
            key = r["phase"] + (" (held: %s)" % r["fault"] if r.get("fault") else "")
            b = by.setdefault(key, [0, 0, 0.0, []])
            b[0] += 1
            b[1] += r["ok"]
            b[2] = max(b[2], r["lost_s"])
        lines.append(table(["phase at the kill", "tasks", "all checks held", "max lost s"],
                           [[p, v[0], v[1], v[2]] for p, v in sorted(by.items())]))
        bad = [r for r in k if not r["ok"]]
        if bad:
            lines += ["", "Failed tasks:", ""]
            lines.append(table(["task", "kill at s", "phase", "held step", "outcome", "status",
                                "exit codes", "left", "lost s / interval"],
                               [[r["task"], r["kill_at"], r["phase"], r.get("fault") or "-",
                                 r["outcome"], r["status"],
                                 r["exit_codes"], (r["registered_vms"] or []) + r["leftovers"],
                                 "%s / %s" % (fmt(r["lost_s"]), r["interval_s"])] for r in bad]))
    if "faults" in s:
        f = s["faults"]
        lines += ["", "Fault matrix: %d cases (each rule fires once, on the first matching call)."
                  " Hang = task longer than 400 s; crash = a wrapper run ended by a signal." % len(f),
                  ""]
        lines.append(table(["sub-command", "action", "fired", "clientsim outcome", "ending",
                            "exit codes", "wall s", "crash", "hang", "VMs left"],
                           [["%s %s" % (r["sub"], r["arg"]), r["action"],
                             "yes" if r.get("fired") else "no (not sent)", r.get("outcome"),
                             r["ending"], r["exit_codes"], r["wall_s"], r["crash"], r["hang"],
                             r["registered_vms"]] for r in f]))
    return "\n".join(lines)


def week_section(w):
    mem = w.get("memory", [])
    lines = ["A simulated week: %.0f s on the fake host's clock (%.1f days), bring-up and the "
             "monitoring loop in process with a checkpoint a minute (%d snapshots), stderr.txt "
             "redirected in the slot; %.1f s of real time. %s." % (
                 w["simulated_s"], w["simulated_s"] / 86400.0, w["snapshots"], w["real_s"],
                 "Every file within its bound" if w["ok"] else "FAILED"), ""]
    lines.append(table(["slot file", "written", "bytes", "bound", "bytes left out", "within"],
                       [[f["name"], f.get("kind", "-"), f["bytes"], f["bound"], f["left_out"],
                         "yes" if f["bytes"] <= f["bound"] else "NO"] for f in w["files"]]))
    if mem:
        lines += ["", "The process, sampled on the simulated clock (RSS, its peak, open "
                  "descriptors, threads):", ""]
        lines.append(table(["day", "RSS KB", "peak RSS KB", "fds", "threads"],
                           [["%.2f" % m["day"], m["rss_kb"], m["hwm_kb"], m["fds"],
                             m["threads"]] for m in mem]))
    return "\n".join(lines)


def security_section(s):
    lines = []
    inj = s.get("injection", [])
    if inj:
        places = sorted({r["place"] for r in inj})
        labels = []
        for r in inj:
            if r["payload"] not in labels:
                labels.append(r["payload"])
        rows = []
        for lab in labels:
            row = [lab]
            for p in places:
                r = next((x for x in inj if x["place"] == p and x["payload"] == lab), None)
                row.append("-" if r is None else ("ok" if r["ok"] else
                                                  "FAIL (seen=%s canary=%s split=%s)" % (
                                                      r["value_seen_whole"], r["canary_created"],
                                                      r["argument_split"])))
            rows.append(row)
        lines += ["Injection corpus: each value in one place per task; `ok` = the tool's calls "
                  "log shows the value whole inside one argument, no argument `touch` appeared, "
                  "and the canary file was never created (canary created at the end: %s)."
                  % s.get("canary_created"), "", table(["payload"] + places, rows)]
    sec = s.get("secrets", [])
    for r in sec:
        lines += ["", "Secrets (authenticator and proxy password set through the init data): " +
                  ", ".join("%s: %s" % (k, "absent" if not v else "FOUND " + ",".join(v))
                            for k, v in r["secrets_found"].items() if r["present"].get(k)) +
                  ". Files not written in that run: " +
                  (", ".join(k for k, v in r["present"].items() if not v) or "none") +
                  ". Floppy image modes: %s. Task: %s, status %s." % (
                      r["floppy_modes"] or "none", r["outcome"], r["status"])]
    g = s.get("guest_files", [])
    if g:
        lines += ["", "Guest-written files planted in `shared/` once the VM runs:", ""]
        lines.append(table(["case", "result", "ending", "wall s", "peak RSS KB", "note"],
                           [[r["case"], "ok" if r["ok"] else "FAIL",
                             "%s %s" % (r["outcome"], r["status"]), r["wall_s"],
                             r["peak_rss_kb"], r["why"]] for r in g]))
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    fuzz = None
    if "--fuzz" in args:
        i = args.index("--fuzz")
        fuzz = args[i + 1]
        del args[i:i + 2]
    texts = []
    while "--text" in args:
        i = args.index("--text")
        texts.append(args[i + 1].split("=", 1))
        del args[i:i + 2]
    docs = args[0]
    os.makedirs(docs, exist_ok=True)
    root = os.path.dirname(os.path.abspath(docs.rstrip("/")))
    monitor, floor = None, None
    for path in args[1:]:
        if not os.path.exists(path):
            continue
        data = json.load(open(path))
        base = os.path.basename(path)
        if base == "floor.json":
            floor = data
            body = floor_section(data)
            replace_region(os.path.join(docs, "performance.md"), "floor", body)
            replace_region(os.path.join(root, "bench", "results", "wrapper.md"), "floor", body)
        elif base == "wrapper.json":
            monitor = [r for r in data.get("monitor", []) if r.get("core_percent") is not None]
            body = wrapper_section(data, docs)
            replace_region(os.path.join(docs, "performance.md"), "wrapper", body)
            replace_region(os.path.join(root, "bench", "results", "wrapper.md"), "wrapper", body)
        elif base == "many_slots.json":
            body = slots_section(data)
            replace_region(os.path.join(docs, "performance.md"), "slots", body)
            replace_region(os.path.join(root, "bench", "results", "wrapper.md"), "slots", body)
        elif base == "soak.json":
            if "kills" in data:
                replace_region(os.path.join(docs, "reliability.md"), "soak",
                               soak_section({k: v for k, v in data.items() if k != "faults"}))
            if "faults" in data:
                replace_region(os.path.join(docs, "reliability.md"), "faults",
                               soak_section({"faults": data["faults"]}))
        elif base == "week.json":
            replace_region(os.path.join(docs, "reliability.md"), "week", week_section(data))
        elif base == "security.json":
            replace_region(os.path.join(docs, "security.md"), "sweep", security_section(data))
    if monitor or floor:
        plot(monitor, floor, os.path.join(docs, "cpu_per_poll.png"))
    for name, path in texts:
        if os.path.exists(path):
            replace_region(os.path.join(docs, "performance.md"), name,
                           "```\n" + open(path, errors="replace").read().rstrip() + "\n```")
    if fuzz and os.path.exists(fuzz):
        replace_region(os.path.join(docs, "reliability.md"), "fuzz", open(fuzz).read())


if __name__ == "__main__":
    main()

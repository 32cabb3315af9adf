#!/usr/bin/env python3
# The latencies a user feels, on vboxsim: from a client's request (clientsim's timeline mark,
# seen as it is written) to the VM log's state line that carries it out, and from the VM
# process's end (killed here) to dravik's line that it is gone. Three tasks side by side:
# suspends and resumes then a quit; suspends and resumes then an abort; a VM killed by its pid.
# Everything is watched from here every 2 ms, on the wall clock.
#
#   latency.py BUILD_DIR OUT.json [--rounds 3] [--docs DOCS_DIR]
#
# With --docs the table goes into DOCS_DIR/performance.md between the latency markers.

import argparse
import json
import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrapper_lib as wl  # noqa: E402
import wrapper_report  # noqa: E402

SETTINGS = "<minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"
LINE_OF = {"suspend": "to 'SUSPENDING'", "resume": "to 'RESUMING'", "quit": "to 'POWERING_OFF'",
           "abort": "to 'POWERING_OFF'"}


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def vm_log(task):
    for d in os.listdir(task.slot) if os.path.isdir(task.slot) else []:
        p = os.path.join(task.slot, d, "Logs", "VBox.log")
        if d.startswith("keldo_") and os.path.exists(p):
            return p
    return None


def requests_run(build, root, name, script, out):
    job = wl.make_job(os.path.join(root, "job-" + name), ["idle"], SETTINGS)
    task = wl.Task(build, job, os.path.join(root, name), script=script,
                   args=["--max-restarts", "0"], timeout=600)
    timeline = os.path.join(task.slot, "clientsim_timeline.jsonl")
    seen_requests, seen_lines, pending = 0, 0, []
    deadline = time.time() + 600
    while time.time() < deadline and task.proc.poll() is None:
        now = time.time()
        marks = [json.loads(x) for x in read(timeline).splitlines() if '"request"' in x]
        for m in marks[seen_requests:]:
            what = m.get("text", "").split(" ")[0]
            if what in LINE_OF:
                pending.append((what, now))
        seen_requests = len(marks)
        log = vm_log(task)
        lines = read(log).splitlines() if log else []
        for line in lines[seen_lines:]:
            for i, (what, t) in enumerate(pending):
                if LINE_OF[what] in line:
                    out.append({"run": name, "request": what, "latency_s": now - t})
                    del pending[i]
                    break
        seen_lines = len(lines)
        time.sleep(0.002)
    task.wait(timeout=120)
    wl.scrub_home(build, task.home)


def kill_run(build, root, name, out):
    job = wl.make_job(os.path.join(root, "job-" + name), ["idle"], SETTINGS)
    task = wl.Task(build, job, os.path.join(root, name), script=["300 abort"],
                   args=["--max-restarts", "0"], timeout=600)
    if task.wait_for_wrapper() and task.wait_for_text("Successfully started VM", 120):
        time.sleep(20 + 0.37 * int(name.rsplit("-", 1)[1]))  # anywhere in the second
        pid = int(re.search(r"PID = '(\d+)'", task.stderr_text()).group(1))
        before = task.stderr_text().count("is no longer running")
        t = time.time()
        os.kill(pid, signal.SIGKILL)
        while time.time() < t + 30:
            if task.stderr_text().count("is no longer running") > before:
                out.append({"run": name, "request": "VM process killed",
                            "latency_s": time.time() - t})
                break
            time.sleep(0.002)
    task.wait(timeout=120)
    wl.scrub_home(build, task.home)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--docs")
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    root = wl.scratch("dravik-latency-")
    # Requests at odd fractions of a second, so that they fall anywhere in the loop's second.
    steps = []
    t = 20.0
    for i in range(a.rounds):
        steps += ["%.2f suspend" % t, "%.2f resume" % (t + 7.37)]
        t += 15.61
    out = []
    threads = [
        threading.Thread(target=requests_run,
                         args=(build, root, "quit", steps + ["%.2f quit" % (t + 3.29)], out)),
        threading.Thread(target=requests_run,
                         args=(build, root, "abort", steps + ["%.2f abort" % (t + 4.53)], out)),
    ] + [threading.Thread(target=kill_run, args=(build, root, "kill-%d" % i, out))
         for i in range(a.rounds)]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        wl.kill_vm_processes(root)
        wl.remove(root)
    summary = {}
    for r in out:
        s = summary.setdefault(r["request"], [])
        s.append(r["latency_s"])
    result = {"machine": wl.machine_description(), "runs": out,
              "max_s": {k: max(v) for k, v in summary.items()},
              "count": {k: len(v) for k, v in summary.items()}}
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps({k: v for k, v in result.items() if k != "runs"}, indent=1))
    if a.docs:
        write_docs(result, os.path.join(a.docs, "performance.md"))


BARS = {"VM process killed": 1.0, "suspend": 0.5, "resume": 0.5, "quit": 1.0, "abort": 1.0}


def write_docs(r, path):
    m = r["machine"]
    lines = ["Machine: %s, %s cores (shared with other jobs; load at start %s), Linux %s." % (
        m.get("cpu"), m.get("cores"), m.get("load_at_start"), m.get("kernel")), "",
             "| from | to | cases | worst s | bar s | verdict |", "|---|---|---|---|---|---|"]
    to = {"VM process killed": "dravik's line that the VM process is gone",
          "suspend": "the VM log's line to 'SUSPENDING'", "resume": "the line to 'RESUMING'",
          "quit": "the line to 'POWERING_OFF'", "abort": "the line to 'POWERING_OFF'"}
    for k in ("VM process killed", "suspend", "resume", "quit", "abort"):
        if k not in r["max_s"]:
            continue
        worst = r["max_s"][k]
        src = "kill -9 of the VM process" if k == "VM process killed" else "the client's " + k
        lines.append("| %s | %s | %d | %.3f | %.1f | %s |" % (
            src, to[k], r["count"][k], worst, BARS[k], "met" if worst <= BARS[k] else "not met"))
    wrapper_report.replace_region(path, "latency", "\n".join(lines), "Latencies a user feels")


if __name__ == "__main__":
    main()

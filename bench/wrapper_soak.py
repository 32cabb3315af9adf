#!/usr/bin/env python3
# Crash-restart soak and fault matrix of the wrapper on the stand-ins.
#
#   wrapper_soak.py BUILD_DIR OUT.json [--tasks 50] [--parallel 8] [--skip kills,faults,requests]
#
# Kills: every task has its wrapper killed with SIGKILL once, at a moment spread evenly over
# a baseline run's time line (creation, start, the loop, snapshots, clean-up), by clientsim's
# `kill` script action; clientsim restarts it until it finishes. Checked per task: finished
# with status 0, nothing left in the VirtualBox home, and the elapsed time lost by the kill at
# most the checkpoint interval in force (the job's minimum plus that run's random offset).
#
# Faults: every vboxsim fault action on every sub-command the wrapper sends, once each (the
# rule fires on the first matching call): the task must end within the time-outs, without a
# crash of the wrapper, in one of the endings the system specifies.
#
# Requests: the client's quit and abort while each phase is held (creation, start, start
# retries, online wait, snapshot) and while the task runs.

import argparse
import concurrent.futures
import ctypes
import json
import os
import random
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrapper_lib as wl  # noqa: E402

INTERVAL = 5
SETTINGS = ("<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n"
            "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
            "<minimum_checkpoint_interval>%d</minimum_checkpoint_interval>\n" % INTERVAL)
GUEST = (["log soak task"] +
         ["sleep 4\nappend progress.txt 0.%d" % i for i in range(1, 9)] +
         ["write done.txt 0", "sleep 30", "poweroff"])

PREFIX = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \((\d+)\): (.*)$")


def parse_stderr(text):
    """(epoch seconds, pid, message) per wrapper line."""
    out = []
    for line in text.splitlines():
        m = PREFIX.match(line)
        if m:
            t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
            out.append((t, int(m.group(2)), m.group(3)))
    return out


def phase_of(message):
    m = message.lower()
    if "snapshot" in m or "checkpoint" in m and "interval" not in m:
        return "snapshot"
    if "deregister" in m or "removing" in m or "completion file" in m or "cleanup" in m:
        return "clean-up"
    if "starting vm" in m or "successfully started" in m or "reporting vm process" in m:
        return "start"
    if "state change" in m or "status report" in m or "guest log" in m or "preference" in m:
        return "loop"
    if "register" in m or "creat" in m or "setting" in m or "adding" in m or "enabling" in m \
            or "disabling" in m or "detected" in m or "feature" in m or "starting" in m:
        return "creation"
    return "loop"


def runs_of(lines):
    """Splits the log lines into the wrapper's runs (by process id, in order)."""
    runs, cur, pid = [], [], None
    for t, p, msg in lines:
        if p != pid and cur:
            runs.append(cur)
            cur = []
        pid = p
        cur.append((t, msg))
    if cur:
        runs.append(cur)
    return runs


def lost_by_kill(run, kill_time):
    """Seconds of guest work since the last snapshot (or VM start) when the run ended, and the
    checkpoint interval that run had."""
    offset = 0
    started = last_ckpt = None
    for t, msg in run:
        m = re.search(r"Checkpoint interval offset \((\d+) seconds\)", msg)
        if m:
            offset = int(m.group(1))
        if "Successfully started VM" in msg:
            started = t
        if "Checkpoint completed" in msg or "Creating new snapshot" in msg:
            last_ckpt = t
    if started is None:
        return 0.0, INTERVAL + offset
    # Log time stamps are whole seconds: the kill falls within the second after its moment.
    return max(0.0, kill_time - max(started, last_ckpt or started)), INTERVAL + offset


def epoch_checkpoint_offset():
    """The checkpoint interval offset a wrapper draws when its disk image is dated at the epoch
    (the C library's generator seeded with 0)."""
    libc = ctypes.CDLL(None)
    libc.srand(0)
    return int(libc.rand() / 2147483647.0 * 100000.0) % 600


def preplace_image_dated_at_epoch(job, work):
    """Puts the disk image into the slot ahead of clientsim, dated at the epoch: the first
    snapshot then comes at a known time."""
    slot = os.path.join(work, "slot")
    os.makedirs(slot, exist_ok=True)
    shutil.copyfile(os.path.join(job, "vm_image.vdi"), os.path.join(slot, "vm_image.vdi"))
    os.utime(os.path.join(slot, "vm_image.vdi"), (0, 0))


def kill_task(build, root, i, kill_at, fault=None, timeout=600, epoch=False):
    work = os.path.join(root, "kill-%02d" % i)
    job = wl.make_job(os.path.join(work, "job"), GUEST, SETTINGS)
    if epoch:
        preplace_image_dated_at_epoch(job, work)
    home = os.path.join(work, "vbox_home")
    os.makedirs(home, exist_ok=True)
    if fault:
        # Holds one step long enough for the kill to land inside it.
        with open(os.path.join(home, "vboxsim.faults"), "w") as f:
            f.write(fault.replace("; ", "\n") + "\n")
    task = wl.Task(build, job, work, home=home, script=["%.2f kill" % kill_at],
                   args=["--max-restarts", "6", "--restart-delay", "1",
                         "--set", "checkpoint_period=%d" % INTERVAL], timeout=timeout)
    res = task.wait(timeout=timeout + 100) or {}
    text = task.stderr_text()
    lines = parse_stderr(text)
    runs = runs_of(lines)
    killed_run = runs[0] if runs else []
    kill_time = killed_run[0][0] + kill_at if killed_run else 0
    lost, interval = lost_by_kill(killed_run, kill_time) if len(runs) > 1 else (0.0, INTERVAL)
    phase = phase_of(killed_run[-1][1]) if killed_run else "before any log line"
    left = wl.home_leftovers(task.home, task.slot, build)
    r = {"task": i, "kill_at": kill_at, "phase": phase, "fault": fault,
         "last_line_before_kill": killed_run[-1][1][:100] if killed_run else None,
         "outcome": res.get("outcome"), "status": res.get("status"),
         "exit_codes": res.get("exit_codes"), "restarts": res.get("restarts"),
         "registered_vms": res.get("registered_vms"), "leftovers": left,
         "lost_s": lost, "interval_s": interval,
         "wall_s": time.time() - task.started}
    r["ok"] = (r["outcome"] == "finished" and r["status"] == 0 and not r["registered_vms"]
               and not left and lost <= interval + 2)
    wl.scrub_home(build, task.home)
    wl.kill_vm_processes(work)
    wl.remove(work)
    return r


def baseline(build, root):
    work = os.path.join(root, "baseline")
    job = wl.make_job(os.path.join(work, "job"), GUEST, SETTINGS)
    task = wl.Task(build, job, work, args=["--max-restarts", "0",
                                           "--set", "checkpoint_period=%d" % INTERVAL],
                   timeout=400)
    res = task.wait(timeout=500) or {}
    lines = parse_stderr(task.stderr_text())
    wall = time.time() - task.started
    wl.scrub_home(build, task.home)
    t0 = lines[0][0] if lines else 0
    timeline = [(round(t - t0), phase_of(m), m[:80]) for t, _, m in lines]
    wl.remove(work)
    return {"outcome": res.get("outcome"), "status": res.get("status"), "wall_s": wall,
            "timeline": timeline}


# ---- fault matrix -------------------------------------------------------------------------

# The sub-commands the wrapper sends (first argument after -q) and a substring that picks the
# first call of interest where one sub-command serves several steps.
SUBCOMMANDS = [
    ("--version", ""), ("list", "systemproperties"), ("list", "hostinfo"), ("showvminfo", ""),
    ("createvm", ""), ("modifyvm", ""), ("storagectl", ""), ("storageattach", ""),
    ("sharedfolder", ""), ("registervm", ""), ("startvm", ""), ("controlvm", "poweroff"),
    ("snapshot", "take"), ("snapshot", "list"), ("unregistervm", ""), ("closemedium", ""),
    ("debugvm", ""), ("bandwidthctl", ""), ("controlvm", "setlinkstate"),
]
ACTIONS = ["lock", "svc", "rpc", "code 0x80004005", "hang 20", "empty", "garbage",
           "starterr VERR_VMX_NO_VMX"]
# Endings the system specifies for a task: a finish file with a status, a temporary exit, the
# used-up job time (197) or a normal finish.
FAULT_GUEST = ["log fault task", "sleep 12", "write done.txt 0", "sleep 30", "poweroff"]


def fault_task(build, root, i, sub, arg, action):
    work = os.path.join(root, "fault-%03d" % i)
    job = wl.make_job(os.path.join(work, "job"), FAULT_GUEST,
                      SETTINGS + "<enable_network/>\n")
    home = os.path.join(work, "vbox_home")
    os.makedirs(home, exist_ok=True)
    rule = "%s %s%s 1\n" % (sub, (arg + " ") if arg else "", action)
    with open(os.path.join(home, "vboxsim.faults"), "w") as f:
        f.write(rule)
    # The link state is switched only when the client suspends the network.
    script = ["6 network off", "9 network on"] if "setlinkstate" in arg else None
    task = wl.Task(build, job, work, home=home, script=script,
                   args=["--max-restarts", "0", "--set", "checkpoint_period=%d" % INTERVAL,
                         "--set", "prefs.daily_xfer_limit_mb=100",
                         "--set", "prefs.max_bytes_sec_down=100000"],
                   timeout=420)
    res = task.wait(timeout=480) or {}
    wall = time.time() - task.started
    text = task.stderr_text()
    crashed = any(c is not None and c < 0 for c in (res.get("exit_codes") or []))
    temp = res.get("temporary_exits") or []
    ending = ("finish %s" % res.get("status") if res.get("status") is not None else
              "temporary exit" if temp else "exit %s" % (res.get("exit_codes") or ["?"])[-1])
    # vboxsim counts each rule's uses in this file: a use means the fault fired.
    state = os.path.join(home, "vboxsim-faults.state")
    fired = os.path.exists(state) and any(
        line.split(" ", 1)[0].isdigit() and int(line.split(" ", 1)[0]) > 0
        for line in open(state, errors="replace").read().splitlines()[1:])
    r = {"sub": sub, "arg": arg, "action": action, "ending": ending,
         "exit_codes": res.get("exit_codes"), "wall_s": round(wall, 1), "crash": crashed,
         "registered_vms": res.get("registered_vms"),
         "hang": wall > 400, "signal_in_log": "signal" in text.lower() and "SIG" in text,
         "outcome": res.get("outcome"), "fired": fired}
    wl.scrub_home(build, home)
    wl.kill_vm_processes(work)
    wl.remove(work)
    return r


# A quit or abort of the client while a phase is held (the rule fires on the first matching
# call; "; " separates rules): the task must end as the client asked within seconds of the
# request, nothing running afterwards, and nothing registered after an abort. A snapshot is
# not broken off: a request inside it is recorded and acted on when it is done.
HOLD_S = 30
REQUEST_PHASES = [
    ("creation", "modifyvm --memory hang %d" % HOLD_S, 2.0, False),
    ("start", "startvm hang %d" % HOLD_S, 2.5, False),
    ("start retries", "startvm lock always", 3.0, False),
    ("online wait", "showvminfo hang 0 3; showvminfo hang %d" % HOLD_S, 6.0, False),
    ("snapshot", "snapshot take hang %d" % HOLD_S, None, True),
    ("running", "", 8.0, False),
]


def request_task(build, root, i, phase, rule, at, epoch, request):
    work = os.path.join(root, "request-%03d" % i)
    job = wl.make_job(os.path.join(work, "job"), GUEST, SETTINGS)
    if epoch:
        preplace_image_dated_at_epoch(job, work)
    if at is None:
        # Inside the first snapshot: bring-up takes a few seconds, then the interval and offset.
        at = 3 + INTERVAL + epoch_checkpoint_offset() + 4
    home = os.path.join(work, "vbox_home")
    os.makedirs(home, exist_ok=True)
    if rule:
        with open(os.path.join(home, "vboxsim.faults"), "w") as f:
            f.write(rule.replace("; ", "\n") + "\n")
    task = wl.Task(build, job, work, home=home, script=["%.1f %s" % (at, request)],
                   args=["--max-restarts", "0", "--set", "checkpoint_period=%d" % INTERVAL],
                   timeout=200)
    res = task.wait(timeout=260) or {}
    wall = time.time() - task.started
    states = [wl.vboxmanage(build, home, "showvminfo", vm, "--machinereadable")
              for vm in wl.registered_vms(build, home)]
    running = [s for s in states if 'VMState="poweroff"' not in s]
    left = wl.home_leftovers(home, task.slot, build)
    fired = True
    if rule:
        state = os.path.join(home, "vboxsim-faults.state")
        fired = os.path.exists(state) and any(
            line.split(" ", 1)[0].isdigit() and int(line.split(" ", 1)[0]) > 0
            for line in open(state, errors="replace").read().splitlines()[1:])
    r = {"phase": phase, "rule": rule, "request": request, "at": at,
         "outcome": res.get("outcome"), "status": res.get("status"),
         "exit_codes": res.get("exit_codes"), "temporary_exits": len(res.get("temporary_exits") or []),
         "registered_vms": len(states), "not_powered_off": len(running), "leftovers": left,
         "wall_s": round(wall, 1), "fired": fired}
    if request == "abort":
        r["ok"] = r["outcome"] == "finished" and r["status"] == 194 and not left
    else:
        r["ok"] = (r["outcome"] == "gave_up" and r["temporary_exits"] == 1 and not running
                   and "VM process running" not in left)
    # Acted on within seconds (the clean-up included), not when the held step ended; inside a
    # snapshot, within seconds of its end.
    r["ok"] = r["ok"] and wall < at + (HOLD_S if phase == "snapshot" else 0) + 20
    wl.scrub_home(build, home)
    wl.kill_vm_processes(work)
    wl.remove(work)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--tasks", type=int, default=50)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--skip", default="")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--only", default="", help="fault cases of these sub-commands only")
    ap.add_argument("--targeted-only", action="store_true",
                    help="only the kills held inside a step")
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    skip = set(a.skip.split(","))
    root = wl.scratch("dravik-soak-")
    random.seed(a.seed)
    out = {"machine": wl.machine_description(), "seed": a.seed, "interval_s": INTERVAL}
    try:
        if "kills" not in skip:
            base = baseline(build, root)
            out["baseline"] = base
            span = max(10.0, base["wall_s"] - 2)
            # Evenly spread over the baseline's time line, jittered within each slot.
            moments = [] if a.targeted_only else \
                [(k + random.random()) * span / a.tasks for k in range(a.tasks)]
            with concurrent.futures.ThreadPoolExecutor(a.parallel) as ex:
                kills = list(ex.map(lambda p: kill_task(build, root, *p), enumerate(moments)))
            # Kills held inside a step by a one-shot delay of vboxsim, for the short steps.
            # The online wait: the fourth state query (the first after the start) is held. The
            # snapshot: the image dated at the epoch puts the first one at a known time.
            started = next((t for t, _, m in base["timeline"] if "Successfully started" in m),
                           2.0)
            first_snapshot = started + INTERVAL + epoch_checkpoint_offset()
            targeted = [("modifyvm --memory hang 4", 1.0, False),
                        ("storageattach hang 4", 1.0, False),
                        ("startvm hang 4", 1.5, False),
                        ("showvminfo hang 0 3; showvminfo hang 6", started + 0.8, False),
                        ("snapshot take hang 6", first_snapshot + 1.5, True),
                        ("controlvm poweroff hang 4", None, False)]
            extra = []
            for rule, at, epoch in targeted:
                for rep in range(3):
                    when = at if at is not None else base["wall_s"] - 5.5
                    extra.append((len(moments) + len(extra), when + 0.3 * rep, rule, epoch))
            with concurrent.futures.ThreadPoolExecutor(a.parallel) as ex:
                # The task runs about a minute; three minutes is a hang.
                kills += list(ex.map(
                    lambda p: kill_task(build, root, p[0], p[1], p[2], 180, p[3]), extra))
            out["kills"] = kills
            out["kills_ok"] = sum(1 for k in kills if k["ok"])
            out["kills_by_phase"] = {}
            for k in kills:
                out["kills_by_phase"].setdefault(k["phase"], 0)
                out["kills_by_phase"][k["phase"]] += 1
            out["max_lost_s"] = max((k["lost_s"] for k in kills), default=None)
        if "faults" not in skip:
            cases = [(s, g, act) for s, g in SUBCOMMANDS for act in ACTIONS
                     if (not act.startswith("starterr") or s == "startvm")
                     and (not a.only or g in a.only.split(",") or s in a.only.split(","))]
            with concurrent.futures.ThreadPoolExecutor(a.parallel) as ex:
                faults = list(ex.map(lambda p: fault_task(build, root, p[0], *p[1]),
                                     enumerate(cases)))
            out["faults"] = faults
        if "requests" not in skip:
            cases = [(p, rule, at, epoch, req) for p, rule, at, epoch in REQUEST_PHASES
                     for req in ("quit", "abort")]
            with concurrent.futures.ThreadPoolExecutor(a.parallel) as ex:
                requests = list(ex.map(lambda p: request_task(build, root, p[0], *p[1]),
                                       enumerate(cases)))
            out["requests"] = requests
            out["requests_ok"] = sum(1 for r in requests if r["ok"])
    finally:
        wl.kill_vm_processes(root)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)
    print(json.dumps({k: v for k, v in out.items()
                      if k not in ("kills", "faults", "baseline", "requests")},
                     indent=1))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Security sweep of the whole program on the stand-ins (clientsim + dravik + vboxsim).
#
#   security_sweep.py BUILD_DIR OUT.json [--parallel 8]
#
# 1. Injection: shell metacharacters, quotes, newlines, spaces, a leading "-" and non-ASCII in
#    the result name, the slot path and every job-file text that reaches a command line. The
#    tool's calls log must show each value unchanged inside one argument, and a canary file
#    that the payload would create must never appear.
# 2. Secrets: a known authenticator and proxy password never appear in stderr.txt,
#    vbox_trace.txt, vbox_replay.txt, clientsim's output or its JSON.
# 3. Guest-written files: links to host files, FIFOs, very large files and binary junk in the
#    shared directory never make the wrapper read host files, hang or crash.
#
# Exit status 0 when every case holds, 1 otherwise.

import argparse
import concurrent.futures
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import wrapper_lib as wl  # noqa: E402


def xml_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def payloads(canary):
    c = canary
    return [
        ("single quote", "x'$(touch %s)'y" % c),
        ("double quote", 'x"$(touch %s)"y' % c),
        ("command substitution", "$(touch %s)" % c),
        ("backticks", "`touch %s`" % c),
        ("semicolon", "x; touch %s" % c),
        ("pipe", "x | touch %s" % c),
        ("ampersand", "x && touch %s &" % c),
        ("newline", "x\ntouch %s" % c),
        ("spaces", "a b  c"),
        ("leading dash", "--basefolder=/tmp/x"),
        ("non-ASCII", "caf\u00e9 \u6f22\u5b57 \u00fc"),
        ("redirect", "x > %s" % c),
    ]


# Job-file settings whose value reaches a VBoxManage argument.
JOB_FIELDS = ["os_name", "memory_size_mb", "vm_disk_controller_type", "vm_disk_controller_model"]
GUEST = ["log injection", "sleep 2", "poweroff"]


def injection_case(build, root, i, place, label, value, canary):
    work = os.path.join(root, "inj-%03d" % i)
    settings = ""
    fields = {"os_name": "Linux26_64", "memory_size_mb": "64"}
    if place in JOB_FIELDS:
        fields[place] = value
    job_dir = os.path.join(work, "job")
    os.makedirs(job_dir, exist_ok=True)
    with open(os.path.join(job_dir, "vbox_job.xml"), "w") as f:
        f.write("<vbox_job>\n")
        for k, v in fields.items():
            f.write("<%s>%s</%s>\n" % (k, xml_text(v), k))
        f.write(settings + "</vbox_job>\n")
    with open(os.path.join(job_dir, "vm_image.vdi"), "w") as f:
        f.write("#vboxsim-guest\n" + "\n".join(GUEST) + "\n")
    args = ["--max-restarts", "0"]
    if place == "result_name":
        args += ["--set", "result_name=" + value]
    task = None
    slot_override = None
    if place == "slot":
        slot_override = os.path.join(work, "s" + value.replace("/", "_"))
    task = wl.Task(build, job_dir, work, args=args + (["--slot", slot_override]
                                                      if slot_override else []), timeout=120)
    if slot_override:
        task.slot = slot_override
    res = task.wait(timeout=180) or {}
    calls = task.calls()
    # The value must arrive whole, inside one argument, wherever the wrapper uses it.
    whole = slot_override if place == "slot" else value
    seen = any(whole in a for argv in calls for a in argv)
    split = any(a == "touch" for argv in calls for a in argv)
    r = {"place": place, "payload": label, "value_seen_whole": seen,
         "canary_created": os.path.exists(canary), "argument_split": split,
         "outcome": res.get("outcome"), "status": res.get("status"), "calls": len(calls)}
    # The slot path reaches the tool inside paths (basefolder, medium locations).
    r["ok"] = not r["canary_created"] and not split and (seen or place == "result_name"
                                                         and not calls)
    wl.scrub_home(build, task.home)
    wl.kill_vm_processes(work)
    wl.remove(work)
    return r


AUTH = "AUTHsecret0123456789abcdefXYZ"
PROXY_PW = "PROXYpw_s3cr3t_987"


def secrets_case(build, root):
    work = os.path.join(root, "secrets")
    job = wl.make_job(os.path.join(work, "job"),
                      ["log secrets", "floppy 20", "sleep 6", "write done.txt 0", "sleep 20",
                       "poweroff"],
                      "<enable_floppyio/>\n<enable_shared_directory/>\n"
                      "<completion_trigger_file>done.txt</completion_trigger_file>\n"
                      "<enable_network/>\n<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n")
    task = wl.Task(build, job, work,
                   args=["--max-restarts", "0", "--set", "authenticator=" + AUTH,
                         "--set", "proxy_info.http_user_passwd=" + PROXY_PW,
                         "--set", "proxy_info.http_user_name=proxyuser",
                         "--set", "proxy_info.http_server_name=proxy.example",
                         "--set", "proxy_info.use_http_proxy=1",
                         "--set", "checkpoint_period=2"], timeout=180)
    modes = {}
    if task.wait_for_text("Successfully started VM", 120):
        for f in os.listdir(task.slot):
            if f.startswith("vm_floppy"):
                modes[f] = oct(os.stat(os.path.join(task.slot, f)).st_mode & 0o777)
    res = task.wait(timeout=240) or {}
    found = {}
    files = {"stderr.txt": os.path.join(task.slot, "stderr.txt"),
             "vbox_trace.txt": os.path.join(task.slot, "vbox_trace.txt"),
             "vbox_replay.txt": os.path.join(task.slot, "vbox_replay.txt"),
             "clientsim output": task.out_path, "JSON": task.json_path,
             "vboxsim calls log": os.path.join(task.home, "vboxsim-calls.log")}
    present = {}
    for name, path in files.items():
        present[name] = os.path.exists(path)
        text = open(path, errors="replace").read() if present[name] else ""
        found[name] = [s for s in (AUTH, PROXY_PW) if s in text]
    r = {"outcome": res.get("outcome"), "status": res.get("status"), "present": present,
         "secrets_found": found, "floppy_modes": modes}
    r["ok"] = not any(found.values()) and all(m == "0o600" for m in modes.values())
    wl.scrub_home(build, task.home)
    wl.remove(work)
    return r


GUEST_FILE_JOB = ("<enable_shared_directory/>\n"
                  "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
                  "<trickle_trigger_file>greeting</trickle_trigger_file>\n"
                  "<completion_trigger_file>done.txt</completion_trigger_file>\n")


def guest_file_case(build, root, name, plant, check, finish_by_guest=True):
    """Runs a task whose shared directory gets `plant(shared, host_dir)` once it exists."""
    work = os.path.join(root, "guest-" + name)
    host = os.path.join(work, "host")
    os.makedirs(host, exist_ok=True)
    guest = ["log guest files", "sleep 25"]
    guest += ["write done.txt 0", "sleep 20", "poweroff"] if finish_by_guest else ["poweroff"]
    job = wl.make_job(os.path.join(work, "job"), guest, GUEST_FILE_JOB)
    task = wl.Task(build, job, work, args=["--max-restarts", "0"], timeout=200)
    shared = os.path.join(task.slot, "shared")
    deadline = time.time() + 60
    while time.time() < deadline and not task.wait_for_text("Successfully started VM", 1):
        pass
    peak = 0
    pid = task.wrapper_pid()
    if os.path.isdir(shared):
        plant(shared, host)
    while task.proc.poll() is None:
        try:
            if pid:
                peak = max(peak, wl.status_kb(pid, "VmHWM") or 0)
        except OSError:
            pass
        time.sleep(0.5)
    res = task.wait(timeout=1) or {}
    finish_file = os.path.join(task.slot, "keldo_finish_called")
    finish_text = open(finish_file, errors="replace").read() if os.path.exists(finish_file) else ""
    r = {"case": name, "outcome": res.get("outcome"), "status": res.get("status"),
         "exit_codes": res.get("exit_codes"), "wall_s": round(time.time() - task.started, 1),
         "peak_rss_kb": peak, "max_fraction_done": res.get("max_fraction_done"),
         "trickles": [t.get("body", "")[:60] for t in res.get("trickles") or []]}
    r["ok"], r["why"] = check(r, host, finish_text)
    wl.scrub_home(build, task.home)
    wl.kill_vm_processes(work)
    wl.remove(work)
    return r


def host_file(host, name, text):
    p = os.path.join(host, name)
    with open(p, "w") as f:
        f.write(text)
    return p


def ended_ok(r):
    return r["outcome"] == "finished" and r["status"] == 0 and r["wall_s"] < 150


def guest_cases():
    def link_progress(shared, host):
        os.symlink(host_file(host, "fraction", "0.77\n"), os.path.join(shared, "progress.txt"))

    def chk_progress(r, host, fin):
        return (ended_ok(r) and r["max_fraction_done"] != 0.77,
                "fraction from the host file" if r["max_fraction_done"] == 0.77 else "")

    def link_completion(shared, host):
        os.symlink(host_file(host, "passwd", "7\nHOSTSECRET line\n"),
                   os.path.join(shared, "done.txt"))

    def chk_completion(r, host, fin):
        leaked = "HOSTSECRET" in fin or r["status"] == 7
        exists = os.path.exists(os.path.join(host, "passwd"))
        return (not leaked and exists and r["outcome"] == "finished",
                ("host file read; " if leaked else "") + ("" if exists else "host file deleted"))

    def link_trickle(shared, host):
        os.symlink(host_file(host, "secret", "HOSTSECRET trickle\n"),
                   os.path.join(shared, "greeting"))

    def chk_trickle(r, host, fin):
        leaked = any("HOSTSECRET" in t for t in r["trickles"])
        exists = os.path.exists(os.path.join(host, "secret"))
        return (ended_ok(r) and not leaked and exists,
                ("host file sent; " if leaked else "") + ("" if exists else "host file deleted"))

    def fifos(shared, host):
        for n in ("progress.txt", "greeting"):
            os.mkfifo(os.path.join(shared, n))

    def chk_ended(r, host, fin):
        return ended_ok(r), "" if ended_ok(r) else "did not finish normally in time"

    def fifo_completion(shared, host):
        os.mkfifo(os.path.join(shared, "done.txt"))

    def chk_fifo_completion(r, host, fin):
        return (r["outcome"] == "finished" and r["wall_s"] < 150,
                "" if r["wall_s"] < 150 else "hang")

    def large(shared, host):
        for n in ("progress.txt", "greeting"):
            with open(os.path.join(shared, n), "wb") as f:
                f.truncate(300 * 1000 * 1000)  # sparse: 300 MB of zero bytes
                f.seek(0, 2)
                f.write(b"\n0.5\n")

    def chk_large(r, host, fin):
        small = r["peak_rss_kb"] < 16 * 1024
        return ended_ok(r) and small, "" if small else "peak RSS %d KB" % r["peak_rss_kb"]

    def junk(shared, host):
        data = bytes((i * 131 + 7) % 256 for i in range(200000))
        for n in ("progress.txt", "greeting"):
            with open(os.path.join(shared, n), "wb") as f:
                f.write(data)

    def directory(shared, host):
        for n in ("progress.txt", "greeting"):
            os.mkdir(os.path.join(shared, n))

    return [
        ("progress link to host file", link_progress, chk_progress, True),
        ("completion link to host file", link_completion, chk_completion, False),
        ("trickle link to host file", link_trickle, chk_trickle, True),
        ("progress and trickle FIFOs", fifos, chk_ended, True),
        ("completion FIFO", fifo_completion, chk_fifo_completion, False),
        ("300 MB progress and trickle files", large, chk_large, True),
        ("binary junk progress and trickle", junk, chk_ended, True),
        ("directories in place of files", directory, chk_ended, True),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("out")
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--skip", default="")
    a = ap.parse_args()
    build = wl.Build(a.build)
    build.check()
    skip = set(a.skip.split(","))
    root = wl.scratch("dravik-sec-")
    canary = os.path.join(root, "CANARY")
    out = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(a.parallel) as ex:
            futs = {}
            if "injection" not in skip:
                cases = [(p, lab, val) for p in ["result_name", "slot"] + JOB_FIELDS
                         for lab, val in payloads(canary)]
                futs["injection"] = [ex.submit(injection_case, build, root, i, p, lab, val, canary)
                                     for i, (p, lab, val) in enumerate(cases)]
            if "secrets" not in skip:
                futs["secrets"] = [ex.submit(secrets_case, build, root)]
            if "guest" not in skip:
                futs["guest_files"] = [ex.submit(guest_file_case, build, root, n, p, c, f)
                                       for n, p, c, f in guest_cases()]
            for k, fl in futs.items():
                out[k] = [f.result() for f in fl]
        out["canary_created"] = os.path.exists(canary)
    finally:
        wl.kill_vm_processes(root)
        wl.remove(root)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)
    bad = [r for k in ("injection", "secrets", "guest_files") for r in out.get(k, [])
           if not r["ok"]]
    print("security sweep: %d cases, %d failed" %
          (sum(len(out.get(k, [])) for k in ("injection", "secrets", "guest_files")), len(bad)))
    for r in bad:
        print("  FAILED:", json.dumps(r)[:300])
    sys.exit(1 if bad or out.get("canary_created") else 0)


if __name__ == "__main__":
    main()

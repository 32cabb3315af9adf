#!/usr/bin/env python3
# The CPU of one call of the real VBoxManage, per kind of call that dravik makes, in the Debian
# unstable root with the distribution's VirtualBox (scripts/real-vbox-root.sh; root only). No
# kernel driver can be loaded there, so no VM runs: the kinds that need a running VM are tried
# against a powered-off one (they fail at once) and shown as such; bench/whole_cost.py counts
# them at the cost of the nearest kind that works.
#
#   real_call_cost.py OUT.json [--reps 40] [--docs DOCS_DIR]
#   real_call_cost.py --render OUT.json --docs DOCS_DIR     the page again, from a run's output
#
# Per kind and way of calling, REPS calls, the ways interleaved call by call:
#   launcher          /usr/bin/VBoxManage as installed; without the driver its check of
#                     /dev/vboxdrv prints the warning (a cat, a uname, a cut more per call)
#   launcher, driver  the same launcher with that check taken out, as it runs on a host with
#                     the driver loaded (its ps | grep | awk of VBoxSVC stays)
#   direct            the binary /usr/lib/virtualbox/VBoxManage
# For each call: the calling process tree's user + system CPU (wait4's rusage: the tool and
# every process it reaped) and the extra CPU of the service processes (VBoxSVC, and the IPC
# daemon VBoxXPCOMIPCD where it is a process of its own: utime + stime of /proc/PID/stat
# before and after the call, 10 ms ticks; their idle rate is measured too). The service is
# warm: started before, kept alive by the calls. Exit 3 (and no OUT.json) when the root is not
# there or this is not root.
#
# The measuring part runs inside the root (this file on the root's python3's stdin, --inside).

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT_SCRIPT = os.path.join(HERE, "..", "scripts", "real-vbox-root.sh")
VM = "keldo_cost"
FORMS = ["launcher", "launcher, driver", "direct"]

# (kind, arguments after "-q", phase, note). {vm}, {disk}, {snap} and {n} are filled in per
# call. Kinds that need a running VM fail here; "nearest" names the kind they are counted as.
KINDS = [
    ("showvminfo", ["showvminfo", "{vm}", "--machinereadable"], "steady", ""),
    ("snapshot list", ["snapshot", "{vm}", "list"], "steady", ""),
    ("snapshot take", ["snapshot", "{vm}", "take", "keldo_{n}"], "steady",
     "of a powered-off VM; a running VM's also saves its memory"),
    ("snapshot delete", ["snapshot", "{vm}", "delete", "{snap}"], "steady",
     "of a powered-off VM"),
    ("bandwidthctl set", ["bandwidthctl", "{vm}", "set", "{vm}_net", "--limit", "1024G"],
     "steady", ""),
    ("debugvm statistics", ["debugvm", "{vm}", "statistics", "--pattern",
                            "/Devices/*/TransmitBytes"], "running", "showvminfo"),
    ("controlvm pause", ["controlvm", "{vm}", "pause"], "running", "showvminfo"),
    ("controlvm cpuexecutioncap", ["controlvm", "{vm}", "cpuexecutioncap", "50"], "running",
     "showvminfo"),
    ("--version", ["--version"], "start", ""),
    ("list systemproperties", ["list", "systemproperties"], "start", ""),
    ("list hostinfo", ["list", "hostinfo"], "start", ""),
    ("list extpacks", ["list", "extpacks"], "start", ""),
    ("list bridgedifs", ["list", "bridgedifs"], "start", ""),
    ("showhdinfo", ["showhdinfo", "{disk}"], "start", "the same command as showmediuminfo"),
    ("modifyvm", ["modifyvm", "{vm}", "--cpus", "1"], "start", ""),
]


# ---- inside the root ---------------------------------------------------------------------

def stat_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            x = f.read().rsplit(")", 1)[1].split()
        return int(x[11]) + int(x[12])
    except (OSError, IndexError, ValueError):
        return None


def environ_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    except OSError:
        return {}


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def service_pids(home):
    """VBoxSVC and VBoxXPCOMIPCD of this home (by their VBOX_USER_HOME), name -> pid."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        c = comm_of(int(d))
        if c in ("VBoxSVC", "VBoxXPCOMIPCD") and \
                environ_of(int(d)).get(b"VBOX_USER_HOME") == home.encode():
            out[c] = int(d)
    return out


def other_services(home):
    n = 0
    for d in os.listdir("/proc"):
        if d.isdigit() and comm_of(int(d)) == "VBoxSVC" and \
                environ_of(int(d)).get(b"VBOX_USER_HOME") != home.encode():
            n += 1
    return n


class Caller:
    def __init__(self, home):
        self.home = home
        self.env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/root", "USER": "root",
                    "LOGNAME": "root", "LANG": "C.UTF-8", "VBOX_USER_HOME": home}
        launcher = "/usr/bin/VBoxManage"
        text = open(os.path.realpath(launcher)).read()
        cut = re.sub(r"\nif \[ ! -c /dev/vboxdrv \]; then\n.*?\nfi\n", "\n", text, count=1,
                     flags=re.S)
        self.driver_check_found = cut != text
        d = os.path.join(home, "launcher-with-driver")
        os.makedirs(d)
        with_driver = os.path.join(d, "VBoxManage")  # the launcher runs what its name says
        with open(with_driver, "w") as f:
            f.write(cut)
        os.chmod(with_driver, 0o755)
        self.paths = {"launcher": launcher, "launcher, driver": with_driver,
                      "direct": "/usr/lib/virtualbox/VBoxManage"}
        self.services = {}

    def run(self, form, args, capture=False):
        """One call; returns (exit status, client CPU ms, service CPU ms by name, output)."""
        path = self.paths[form]
        before = {n: stat_ticks(p) for n, p in self.services.items()}
        r, w = os.pipe() if capture else (None, None)
        out_fd = w if capture else os.open("/dev/null", os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, out_fd, 1), (os.POSIX_SPAWN_DUP2, out_fd, 2)]
        pid = os.posix_spawn(path, [path, "-q"] + args, self.env, file_actions=actions)
        os.close(out_fd)
        output = b""
        if capture:
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                output += chunk
            os.close(r)
        _, status, ru = os.wait4(pid, 0)
        after = {n: stat_ticks(p) for n, p in self.services.items()}
        tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
        svc = {n: (after[n] - before[n]) * tick_ms
               for n in self.services if before[n] is not None and after[n] is not None}
        return (os.waitstatus_to_exitcode(status), 1000 * (ru.ru_utime + ru.ru_stime), svc,
                output.decode(errors="replace"))

    def must(self, args):
        rc, _, _, out = self.run("direct", args, capture=True)
        if rc != 0:
            raise SystemExit("VBoxManage %s failed (%d): %s" % (" ".join(args), rc, out[-400:]))
        return out

    def find_services(self):
        self.services = service_pids(self.home)
        return self.services


def summary(values):
    if not values:
        return None
    q = statistics.quantiles(values, n=4) if len(values) >= 4 else [min(values), 0, max(values)]
    return {"median": statistics.median(values), "mean": statistics.fmean(values),
            "q1": q[0], "q3": q[2], "min": min(values), "max": max(values), "n": len(values)}


def inside(reps):
    home = tempfile.mkdtemp(prefix="dravik-cost-", dir="/tmp")
    c = Caller(home)
    vms = os.path.join(home, "vms")
    disk = os.path.join(vms, "disk.vdi")
    c.must(["createvm", "--name", VM, "--basefolder", vms, "--ostype", "Linux26_64",
            "--register"])
    c.must(["createmedium", "disk", "--filename", disk, "--size", "16", "--format", "VDI"])
    c.must(["storagectl", VM, "--name", "Hard Disk Controller", "--add", "sata",
            "--portcount", "3"])
    c.must(["storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "0",
            "--device", "0", "--type", "hdd", "--medium", disk])
    c.must(["bandwidthctl", VM, "add", VM + "_net", "--type", "network", "--limit", "0"])
    # Set up as dravik's bring-up sets a task's VM: what showvminfo reports grows with it.
    os.makedirs(os.path.join(home, "shared"))
    for args in (["--description", "a keldo task"], ["--memory", "256"],
                 ["--acpi", "on", "--ioapic", "on"],
                 ["--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"],
                 ["--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"],
                 ["--nicbandwidthgroup1", VM + "_net"],
                 ["--natpf1", "guestapi,tcp,127.0.0.1,37215,,80"],
                 ["--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                  "--vrdeauthtype", "null", "--vrdeport", "37216",
                  "--vrdeaddress", "127.0.0.1"]):
        c.must(["modifyvm", VM] + args)
    c.must(["sharedfolder", "add", VM, "--name", "shared", "--hostpath",
            os.path.join(home, "shared")])
    c.must(["snapshot", VM, "take", "keldo_0"])  # dravik's VM has its last checkpoint
    if not c.find_services().get("VBoxSVC"):
        raise SystemExit("no VBoxSVC of this home after the set-up")
    # Warm: a few calls of every way before measuring.
    for form in FORMS:
        for _ in range(3):
            c.run(form, ["showvminfo", VM, "--machinereadable"])
    # The service's own rate while nobody calls: pauses of 3 s (short enough that it stays up),
    # one call between them.
    idle_s, idle_ticks = 0.0, {n: 0 for n in c.services}
    for _ in range(5):
        t0 = {n: stat_ticks(p) for n, p in c.services.items()}
        w0 = time.monotonic()
        time.sleep(3.0)
        t1 = {n: stat_ticks(p) for n, p in c.services.items()}
        idle_s += time.monotonic() - w0
        for n in idle_ticks:
            idle_ticks[n] += t1[n] - t0[n]
        c.run("direct", ["showvminfo", VM, "--machinereadable"])
    idle = {n: v * 1000.0 / os.sysconf("SC_CLK_TCK") / idle_s for n, v in idle_ticks.items()}
    svc_pid_at_start = dict(c.services)

    samples = {}  # kind -> form -> list of (client ms, service ms by name, rc)
    snaps = []
    counter = [0]

    def fill(args):
        counter[0] += 1
        return [a.format(vm=VM, disk=disk, n=counter[0], snap=snaps[-1] if snaps else "")
                for a in args]

    for kind, args, _, _ in KINDS:
        samples[kind] = {f: [] for f in FORMS}
    for rep in range(reps):
        for kind, args, _, _ in KINDS:
            if kind == "snapshot delete":
                continue
            for form in (FORMS if rep % 2 == 0 else FORMS[::-1]):
                if kind == "snapshot take":
                    # Each take is followed by the delete of what it took, in the same way of
                    # calling, so that the VM keeps one snapshot throughout.
                    name_args = fill(args)
                    rc, cpu, svc, _ = c.run(form, name_args)
                    samples[kind][form].append((cpu, svc, rc))
                    out = c.must(["snapshot", VM, "list", "--machinereadable"])
                    uuid = re.findall(r'SnapshotUUID[-0-9]*="([^"]+)"', out)
                    names = re.findall(r'SnapshotName[-0-9]*="([^"]+)"', out)
                    if name_args[3] in names:
                        snaps.append(uuid[names.index(name_args[3])])
                        rc, cpu, svc, _ = c.run(form, fill(KINDS_BY_NAME["snapshot delete"]))
                        samples["snapshot delete"][form].append((cpu, svc, rc))
                    continue
                rc, cpu, svc, _ = c.run(form, fill(args))
                samples[kind][form].append((cpu, svc, rc))
    # The launcher's own pieces, in the same shell, without the tool.
    parts = {"sh alone": "true",
             "ps | grep | awk of VBoxSVC": "SERVER_PID=`ps -U \\`whoami\\` | grep VBoxSVC | "
                                          "awk '{ print $1 }'`",
             "the driver warning": "cat <<EOF >/dev/null\nx $(uname -r | cut -d- -f3)\nEOF"}
    launcher_parts = {}
    for label, script in parts.items():
        cpu = []
        for _ in range(reps):
            pid = os.posix_spawn("/bin/sh", ["sh", "-c", script], c.env)
            _, _, ru = os.wait4(pid, 0)
            cpu.append(1000 * (ru.ru_utime + ru.ru_stime))
        launcher_parts[label] = summary(cpu)
    same_service = c.find_services() == svc_pid_at_start
    procs = sum(1 for d in os.listdir("/proc") if d.isdigit())
    version = c.must(["--version"]).strip().splitlines()[-1]
    c.run("direct", ["unregistervm", VM, "--delete"])
    result = {"version": version, "reps": reps, "home": home, "processes_on_host": procs,
              "driver_check_found": c.driver_check_found, "service_idle_ms_per_s": idle,
              "same_service_throughout": same_service,
              "other_vboxsvc_running": other_services(home), "launcher_parts": launcher_parts,
              "kinds": []}
    for kind, args, phase, note in KINDS:
        entry = {"kind": kind, "args": args, "phase": phase, "note": note, "forms": {}}
        if phase == "running":
            entry["nearest"] = note
            entry["note"] = "needs a running VM: fails here at once; counted as " + note
        for form in FORMS:
            s = samples[kind][form]
            ok = sum(1 for x in s if x[2] == 0)
            svc_total = [sum(x[1].values()) for x in s]
            by_name = {n: sum(x[1].get(n, 0) for x in s) / max(1, len(s))
                       for n in svc_pid_at_start}
            entry["forms"][form] = {"client_ms": summary([x[0] for x in s]),
                                    "service_ms": summary(svc_total),
                                    "service_ms_by_process": by_name,
                                    "succeeded": ok, "calls": len(s)}
        result["kinds"].append(entry)
    sys.stdout.write("REAL_CALL_COST " + json.dumps(result) + "\n")


KINDS_BY_NAME = {k[0]: k[1] for k in KINDS}


# ---- outside: run it in the root, write the page -----------------------------------------

def root_ready():
    if os.geteuid() != 0:
        return None, "not root (the real root needs chroot and mounts)"
    try:
        path = subprocess.run([ROOT_SCRIPT, "path"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        return None, "scripts/real-vbox-root.sh path failed: %s" % e
    if not os.path.exists(os.path.join(path, ".dravik-ready")):
        return None, "no real root at %s (make it with scripts/real-vbox-root.sh make)" % path
    return path, None


def machine():
    sys.path.insert(0, HERE)
    import wrapper_lib as wl
    return wl.machine_description()


def fmt(v, digits=3):
    return "-" if v is None else ("%." + str(digits) + "g") % v


def cell(s):
    """median (q1-q3)"""
    if not s:
        return "-"
    return "%s (%s-%s)" % (fmt(s["median"]), fmt(s["q1"]), fmt(s["q3"]))


def markdown(r):
    m = r["machine"]
    lines = [
        "Machine: %s, %s cores (shared with other jobs; load at start %s, at end %s), Linux %s; "
        "%d processes on the host (the launcher's `ps` reads them all)." % (
            m.get("cpu"), m.get("cores"), m.get("load_at_start"), r.get("load_at_end"),
            m.get("kernel"), r["processes_on_host"]),
        "",
        "VirtualBox %s (Debian unstable's package, in the root of `scripts/real-vbox-root.sh`; "
        "no kernel driver, no VM running; one VM registered, set up as dravik's bring-up sets "
        "a task's VM: a 16 MB disk, NAT with a port forward, a bandwidth group, the remote "
        "desktop, a shared folder, one snapshot). %d calls per kind and way, the ways "
        "interleaved; CPU in ms per call, median (quartiles). Client: user + system of the "
        "calling process tree (wait4). Service: the extra utime + stime of `VBoxSVC` (and of "
        "`VBoxXPCOMIPCD` where it is a process of its own) over the call (10 ms ticks, so the "
        "median is a multiple of 10 and the mean is the figure to add up); while idle they "
        "used %s ms a second. Launcher = `/usr/bin/VBoxManage` as "
        "installed: without the driver it prints its warning (three more processes a call); "
        "launcher, driver = the same script with that check taken out, as it runs on a host "
        "with the driver loaded; direct = `/usr/lib/virtualbox/VBoxManage`." % (
            r["version"], r["reps"],
            "+".join(fmt(v, 2) for v in r["service_idle_ms_per_s"].values())),
        "",
        "| kind | when | client: launcher as installed | launcher, driver | direct "
        "| launcher's extra (driver) | service (median; mean) | whole a call: launcher, "
        "driver + service "
        "(means) | succeeded |",
        "|---|---|---|---|---|---|---|---|---|"]
    for k in r["kinds"]:
        f = k["forms"]
        lc, dc = f["launcher, driver"]["client_ms"], f["direct"]["client_ms"]
        svc_all = [f[x]["service_ms"] for x in FORMS if f[x]["service_ms"]]
        svc_med = statistics.median([s["median"] for s in svc_all]) if svc_all else None
        svc_mean = statistics.fmean([s["mean"] for s in svc_all]) if svc_all else None
        extra = lc["median"] - dc["median"] if lc and dc else None
        whole = lc["mean"] + svc_mean if lc and svc_mean is not None else None
        ok = "%d/%d" % (sum(f[x]["succeeded"] for x in FORMS), sum(f[x]["calls"] for x in FORMS))
        name = "`%s`" % k["kind"] + (" (%s)" % k["note"] if k["note"] else "")
        lines.append("| %s | %s | %s | %s | %s | %s | %s; %s | %s | %s |" % (
            name, k["phase"], cell(f["launcher"]["client_ms"]), cell(lc), cell(dc), fmt(extra),
            fmt(svc_med), fmt(svc_mean), fmt(whole), ok))
    sv = next(k for k in r["kinds"] if k["kind"] == "showvminfo")["forms"]["direct"]
    lines += ["", "Of the service's CPU a `showvminfo` (direct, means): %s." % ", ".join(
        "`%s` %s ms" % (n, fmt(v)) for n, v in sorted(sv["service_ms_by_process"].items()))]
    parts = r.get("launcher_parts") or {}
    if parts:
        lines += ["", "The launcher's pieces, each in a shell of its own (client CPU, median): %s."
                  % ", ".join("%s %s ms" % (k, fmt(v["median"])) for k, v in parts.items())]
    lines += ["", "When: steady = while a VM runs (the state query, checkpoints, preference "
              "changes); running = needs a running VM (fails here; not measurable without the "
              "driver); start = bring-up and its probes, once a task."]
    if not r["same_service_throughout"]:
        lines += ["", "**The service restarted during the measurement**: its figures are low."]
    if r["other_vboxsvc_running"]:
        lines += ["", "Another `VBoxSVC` (another home) ran at the same time: %d." %
                  r["other_vboxsvc_running"]]
    return "\n".join(lines)


def per_call_table(r):
    """What bench/whole_cost.py multiplies with: per kind, the mean client CPU of each way and
    the mean service CPU, in ms; the running-VM kinds take the figures of their nearest."""
    by = {k["kind"]: k for k in r["kinds"]}
    out = {}
    for k in r["kinds"]:
        src = by[k.get("nearest") or k["kind"]]
        f = src["forms"]
        svc = [f[x]["service_ms"]["mean"] for x in FORMS if f[x]["service_ms"]]
        out[k["kind"]] = {"launcher": f["launcher, driver"]["client_ms"]["mean"],
                          "launcher_no_driver": f["launcher"]["client_ms"]["mean"],
                          "direct": f["direct"]["client_ms"]["mean"],
                          "vboxsvc": statistics.fmean(svc) if svc else 0.0,
                          "measured_as": src["kind"]}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", nargs="?")
    ap.add_argument("--reps", type=int, default=40)
    ap.add_argument("--docs")
    ap.add_argument("--render", metavar="OUT.json", help="no calls: the page from an earlier "
                    "run's output")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        inside(a.reps)
        return
    if a.render:
        with open(a.render) as f:
            write_page(json.load(f), a.docs)
        return
    if not a.out:
        ap.error("OUT.json is needed")
    path, why = root_ready()
    if not path:
        print("real_call_cost: " + why, file=sys.stderr)
        sys.exit(3)
    m = machine()
    with open(os.path.abspath(__file__)) as src:
        p = subprocess.run([ROOT_SCRIPT, "run", "python3", "-", "--inside", "--reps",
                            str(a.reps)], stdin=src, capture_output=True, text=True)
    line = [x for x in p.stdout.splitlines() if x.startswith("REAL_CALL_COST ")]
    if p.returncode != 0 or not line:
        print("real_call_cost: the measurement in the root failed (%d):\n%s%s" % (
            p.returncode, p.stdout[-2000:], p.stderr[-2000:]), file=sys.stderr)
        sys.exit(1)
    r = json.loads(line[-1][len("REAL_CALL_COST "):])
    # The root is cached and shared: its VirtualBox home of this run goes (the service has
    # ended with the run).
    if re.fullmatch(r"/tmp/dravik-cost-[A-Za-z0-9_]+", r.get("home", "")):
        shutil.rmtree(os.path.join(path, r["home"].lstrip("/")), ignore_errors=True)
    r["machine"] = m
    r["load_at_end"] = " ".join(open("/proc/loadavg").read().split()[:3])
    r["per_call_ms"] = per_call_table(r)
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w") as f:
        json.dump(r, f, indent=1)
    write_page(r, a.docs)


def write_page(r, docs):
    print(markdown(r))
    if docs:
        sys.path.insert(0, HERE)
        import wrapper_report
        wrapper_report.replace_region(os.path.join(docs, "performance.md"), "realcalls",
                                      markdown(r), "The real tool's CPU per call")


if __name__ == "__main__":
    main()

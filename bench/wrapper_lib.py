# Shared pieces of the process-level benchmarks and the soak: jobs for vboxsim, running a task
# through clientsim, finding the wrapper process, reading its own CPU, memory and descriptors
# from /proc, and cleaning a VirtualBox home.

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


class Build:
    def __init__(self, build_dir):
        self.dir = os.path.abspath(build_dir)
        self.dravik = os.path.join(self.dir, "bin", "dravik")
        self.clientsim = os.path.join(self.dir, "bin", "clientsim")
        self.vbox_bin = os.path.join(self.dir, "vboxsim", "bin")
        self.vboxmanage = os.path.join(self.vbox_bin, "VBoxManage")

    def check(self):
        missing = [p for p in (self.dravik, self.clientsim, self.vboxmanage)
                   if not os.access(p, os.X_OK)]
        if missing:
            raise SystemExit("not built: " + ", ".join(missing))


def make_job(job_dir, guest, settings=""):
    """A job folder: vbox_job.xml with `settings` (XML lines) and a guest script as disk."""
    os.makedirs(job_dir, exist_ok=True)
    with open(os.path.join(job_dir, "vbox_job.xml"), "w") as f:
        f.write("<vbox_job>\n<os_name>Linux26_64</os_name>\n"
                "<memory_size_mb>64</memory_size_mb>\n" + settings + "</vbox_job>\n")
    with open(os.path.join(job_dir, "vm_image.vdi"), "w") as f:
        f.write("#vboxsim-guest\n" + "\n".join(guest) + "\n")
    return job_dir


def env_for(build, home, extra=None):
    env = dict(os.environ)
    env["VBOX_USER_HOME"] = home
    env["PATH"] = build.vbox_bin + ":" + env.get("PATH", "/usr/bin:/bin")
    env.setdefault("VBOXSIM_STARTUP_S", "0.5")
    if extra:
        env.update(extra)
    return env


class Task:
    """One task run by clientsim in its own slot (and, unless shared, its own home)."""

    def __init__(self, build, job_dir, work_dir, home=None, script=None, args=None,
                 wrapper_args=None, env=None, app=None, timeout=None):
        self.build = build
        self.work = work_dir
        os.makedirs(work_dir, exist_ok=True)
        self.slot = os.path.join(work_dir, "slot")
        self.home = home or os.path.join(work_dir, "vbox_home")
        os.makedirs(self.home, exist_ok=True)
        self.json_path = os.path.join(work_dir, "result.json")
        self.out_path = os.path.join(work_dir, "clientsim.out")
        cmd = [build.clientsim, "run", job_dir, "--slot", self.slot, "--vbox", "sim",
               "--vbox-home", self.home, "--json", self.json_path]
        if app:
            cmd += ["--app", app]
        if script:
            path = os.path.join(work_dir, "script.txt")
            with open(path, "w") as f:
                f.write("\n".join(script) + "\n")
            cmd += ["--script", path]
        if timeout:
            cmd += ["--timeout", str(timeout)]
        cmd += args or []
        if wrapper_args:
            cmd += ["--"] + wrapper_args
        self.cmd = cmd
        self.out = open(self.out_path, "w")
        self.started = time.time()
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env_for(build, self.home, env), cwd=work_dir,
                                     start_new_session=True)

    def wrapper_pid(self):
        """The running dravik child of this clientsim, or None."""
        for pid in children(self.proc.pid):
            if proc_comm(pid) == "dravik":
                return pid
        return None

    def wait_for_wrapper(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid = self.wrapper_pid()
            if pid:
                return pid
            time.sleep(0.05)
        return None

    def stderr_text(self):
        try:
            with open(os.path.join(self.slot, "stderr.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_text(self, text, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stderr_text():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def wait(self, timeout=None):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        return self.result()

    def result(self):
        try:
            with open(self.json_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def calls(self):
        """The argv of every VBoxManage call against this task's home so far."""
        out = []
        try:
            with open(os.path.join(self.home, "vboxsim-calls.log"), errors="replace") as f:
                for line in f:
                    try:
                        v = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(v, dict):
                        v = v.get("argv", [])
                    out.append(v)
        except OSError:
            pass
        return out


def children(pid):
    out = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            pass
    return out


def proc_comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def own_cpu_seconds(pid):
    """utime + stime of the process itself (children not counted), seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def sched_ns(pid):
    """CPU time of every thread of the process, nanoseconds (schedstat's first field): finer
    than the 10 ms ticks of /proc/PID/stat, which matter at a few ms of CPU per minute."""
    total = 0
    for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(f) as h:
                total += int(h.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def with_children_seconds(pid):
    """utime + stime + cutime + cstime: the process and every child it has reaped, seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / CLK_TCK


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def machine_description():
    def first(path, key):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"
    load = open("/proc/loadavg").read().split()[:3]
    return {
        "cpu": first("/proc/cpuinfo", "model name"),
        "cores": os.cpu_count(),
        "memory": first("/proc/meminfo", "MemTotal"),
        "kernel": os.uname().release,
        "load_at_start": " ".join(load),
    }


def vboxmanage(build, home, *args, timeout=60):
    r = subprocess.run([build.vboxmanage, "-q"] + list(args), env=env_for(build, home),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return r.stdout.decode(errors="replace")


def registered_vms(build, home):
    out = vboxmanage(build, home, "list", "vms")
    return [line.split('"')[1] for line in out.splitlines() if line.count('"') >= 2]


def scrub_home(build, home):
    """Powers off and removes every VM of a home; kills any VM process left over."""
    for name in registered_vms(build, home):
        vboxmanage(build, home, "controlvm", name, "poweroff")
        vboxmanage(build, home, "unregistervm", name, "--delete")
    kill_vm_processes(home)


def kill_vm_processes(path_part):
    """Kills VBoxHeadless processes whose environment or command line names path_part."""
    for d in glob.glob("/proc/[0-9]*"):
        pid = int(d.split("/")[2])
        if proc_comm(pid) != "VBoxHeadless":
            continue
        try:
            with open(d + "/environ", "rb") as f:
                env = f.read()
            with open(d + "/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if path_part.encode() in env or path_part.encode() in cmd:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def home_leftovers(home, slot, build=None):
    """What a finished task must not leave: registered VMs or media, machine folders, running
    VM processes."""
    left = []
    if build is not None:
        left += ["VM " + n for n in registered_vms(build, home)]
        for kind in ("hdds", "floppies", "dvds"):
            out = vboxmanage(build, home, "list", kind)
            n = sum(1 for line in out.splitlines() if line.startswith("UUID:"))
            if n:
                left.append("%d %s" % (n, kind))
    if os.path.isdir(slot):
        for d in os.listdir(slot):
            if d.startswith("keldo_") and os.path.isdir(os.path.join(slot, d)):
                left.append("machine folder " + d)
    if vm_processes(home):
        left.append("VM process running")
    return left


def vm_processes(path_part):
    out = []
    for d in glob.glob("/proc/[0-9]*"):
        pid = int(d.split("/")[2])
        if proc_comm(pid) != "VBoxHeadless":
            continue
        try:
            with open(d + "/environ", "rb") as f:
                env = f.read()
        except OSError:
            continue
        if path_part.encode() in env:
            out.append(pid)
    return out


def median(values):
    v = sorted(values)
    if not v:
        return float("nan")
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def scratch(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TMPDIR", "/tmp"))


def remove(path):
    shutil.rmtree(path, ignore_errors=True)

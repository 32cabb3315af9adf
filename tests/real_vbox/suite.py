#!/usr/bin/env python3
"""The real-tool suite: dravik under clientsim --vbox system against the distribution's real
VBoxManage, inside the root of scripts/real-vbox-root.sh (tests/real_vbox/run.sh copies the
build to /opt/dravik and runs this).

No VM can run there (no kernel driver): what is proven is everything up to the VM process's
start. Two hosts are shown to dravik:
  - the root as it is: the launcher warns that /dev/vboxdrv does not exist before every
    command, as on a volunteer's host whose driver is missing;
  - the same tool behind a launcher that says nothing (as on a host whose driver device is
    there): every command reaches the real tool, and the VM process still dies at startvm
    before it writes a log, as with a driver that does not load.

Usage: suite.py [-k PATTERN] [-v]. Prints "N passed, N failed" at the end; exit 1 on a failure.
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

BIN = os.environ.get("DRAVIK_BIN", "/opt/dravik/bin")
WORK = "/tmp/dravik-suite"
VBOX_HOME = WORK + "/vbox_home"  # one home: one VBoxSVC serves the user whatever home is named
QUIET = WORK + "/quiet-launcher"
TOOL = "/usr/lib/virtualbox/VBoxManage"

KERNEL_DRIVER_REASON = (
    "VirtualBox's kernel driver (vboxdrv) is not installed or not loaded: rebuild and load it "
    "(sudo /sbin/vboxconfig, or the distribution's virtualbox-dkms package), and the task goes "
    "on by itself.")
DIED_EARLY_REASON = (
    "VirtualBox's VM process ended before it wrote its log, most often because its kernel "
    "driver (vboxdrv) is not loaded: rebuild and load it (sudo /sbin/vboxconfig, or the "
    "distribution's virtualbox-dkms package), and the task goes on by itself.")

# How --register_only ends: the VM is left registered with its disk (ERR_FOPEN).
REGISTERED_ONLY = -108

# The commands that build, change or remove a VM: each must be accepted, without a warning.
BUILDING = ("createvm", "modifyvm", "storagectl", "storageattach", "sharedfolder",
            "bandwidthctl", "unregistervm", "closemedium")


def env(quiet):
    path = (QUIET + ":" if quiet else "") + "/usr/sbin:/usr/bin:/sbin:/bin"
    return {"PATH": path, "HOME": "/root", "USER": "root", "LOGNAME": "root",
            "VBOX_USER_HOME": VBOX_HOME, "LANG": "C.UTF-8"}


def vbm(*args, quiet=True):
    p = subprocess.run([QUIET + "/VBoxManage" if quiet else "VBoxManage", "-q"] + list(args),
                       env=env(quiet), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def vm_info(name):
    rc, out, _ = vbm("showvminfo", name, "--machinereadable")
    info = {}
    if rc != 0:
        return info
    for line in out.splitlines():
        if "=" not in line:
            continue
        k, v = line.split("=", 1)
        info[k.strip('"')] = v.strip('"')
    return info


def registered_vms():
    _, out, _ = vbm("list", "vms")
    return re.findall(r'^"(.*)" \{', out, re.M)


def new_disk(path):
    rc, _, err = vbm("createmedium", "disk", "--filename", path, "--size", "8")
    assert rc == 0, err
    vbm("closemedium", "disk", path)  # a task's image arrives unregistered


def stop_service():
    """Ends the VBoxSVC (and its IPC daemon) this root runs, so that the next call starts one."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            root = os.readlink("/proc/%s/root" % pid)
        except OSError:
            continue
        if root == "/" and comm in ("VBoxSVC", "VBoxXPCOMIPCD"):
            try:
                os.kill(int(pid), 15)
            except OSError:
                pass
    for _ in range(50):
        if not service_running():
            return
        subprocess.run(["sleep", "0.1"])


def service_running():
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == "VBoxSVC" and os.readlink("/proc/%s/root" % pid) == "/":
                    return True
        except OSError:
            continue
    return False


class Job:
    """A job folder and the slot clientsim runs it in."""
    count = 0

    def __init__(self, name, tags, iso=False, cache=False):
        Job.count += 1
        self.name = "%s_%d" % (name, Job.count)
        self.dir = "%s/jobs/%s" % (WORK, self.name)
        self.slot = "%s/slots/%s" % (WORK, self.name)
        os.makedirs(self.dir)
        with open(self.dir + "/vbox_job.xml", "w") as f:
            f.write("<vbox_job>\n  <os_name>Linux26</os_name>\n"
                    "  <memory_size_mb>64</memory_size_mb>\n%s</vbox_job>\n" % tags)
        new_disk(self.dir + "/vm_image.vdi")
        if iso:
            with open(self.dir + "/vm_isocontext.iso", "wb") as f:
                f.write(b"\0" * 2048 * 32)
        if cache:
            new_disk(self.dir + "/vm_cache.vdi")
        self.result = None

    def run(self, wrapper_args=(), quiet=True, script=None, restarts=0, vbox_home=None):
        out = self.slot + ".json"
        cmd = [BIN + "/clientsim", "run", self.dir, "--vbox", "system", "--app", BIN + "/dravik",
               "--slot", self.slot, "--json", out, "--max-restarts", str(restarts),
               "--restart-delay", "0", "--timeout", "150"]
        if vbox_home:
            cmd += ["--vbox-home", vbox_home]
        if script:
            with open(self.slot + ".script", "w") as f:
                f.write(script)
            cmd += ["--script", self.slot + ".script"]
        if wrapper_args:
            cmd += ["--"] + list(wrapper_args)
        # A later run in the same slot (after --register_only, which finishes the task) starts
        # the task again, as a developer does.
        if os.path.exists(self.slot + "/keldo_finish_called"):
            os.remove(self.slot + "/keldo_finish_called")
        self.trace_start = len(self.trace_text())
        p = subprocess.run(cmd, env=env(quiet), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=200)
        self.output = p.stdout.decode(errors="replace")
        with open(out) as f:
            self.result = json.load(f)
        return self.result

    def trace_text(self):
        try:
            with open(self.slot + "/vbox_trace.txt", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def calls(self, since_last_run=True):
        """(command, exit code, output) of every VBoxManage call of the last run."""
        text = self.trace_text()[self.trace_start if since_last_run else 0:]
        found = []
        # Each record: a prefix line, "Command: ...", "Exit Code: N", "Output:", the output.
        for record in re.split(r"(?m)^\S.*\(\d+\):\n(?=Command: )", text):
            lines = record.split("\n")
            if len(lines) < 3 or not lines[0].startswith("Command: "):
                continue
            code = re.match(r"Exit Code: (-?\d+)", lines[1])
            found.append((lines[0][len("Command: "):], int(code.group(1)) if code else None,
                          "\n".join(lines[3:])))
        return found

    def log(self):
        try:
            with open(self.slot + "/stderr.txt", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def vm(self):
        return self.result["vm_name"]

    def reasons(self):
        return [t["reason"] for t in self.result["temporary_exits"]]

    def describe(self):
        return "slot %s\n--- task log ---\n%s\n--- clientsim ---\n%s" % (
            self.slot, self.log()[-6000:], self.output[-3000:])


def sub(call):
    """The sub-command of a traced call ("VBoxManage -q modifyvm ..." gives "modifyvm", as does
    a call of the installation's binary directly, "/usr/lib/virtualbox/VBoxManage -q ...")."""
    words = [w for w in call.split()
             if w not in ("VBoxManage", "-q") and not w.endswith("/VBoxManage")]
    return words[0] if words else ""


class RealTool(unittest.TestCase):
    def assert_building_accepted(self, job):
        building = [c for c in job.calls() if sub(c[0]) in BUILDING]
        self.assertTrue(building, job.describe())
        for command, code, output in building:
            self.assertEqual(code, 0, "%s\n%s\n%s" % (command, output, job.describe()))
            for word in ("Warning", "warning:", "deprecated", "error:"):
                self.assertNotIn(word, output, command)

    # ---- bring-up and clean-up of the e2e job shapes ----

    SHAPES = [
        # name, tags, checks on showvminfo --machinereadable (slot-relative paths: {slot})
        ("ide_nat_forwards_shared",
         "  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n"
         "  <port_forward><host_port>0</host_port><guest_port>22</guest_port></port_forward>\n"
         "  <enable_shared_directory/>\n",
         {"storagecontrollertype0": "PIIX4", "Hard Disk Controller-0-0": "{slot}/vm_image.vdi",
          "nic1": "nat", "cableconnected1": "on",
          "SharedFolderNameMachineMapping1": "shared",
          "SharedFolderPathMachineMapping1": "{slot}/shared"}),
        ("sata_floppy",
         "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
         "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
         "  <enable_floppyio/>\n",
         {"storagecontrollertype0": "IntelAhci", "storagecontrollerportcount0": "3",
          "Hard Disk Controller-0-0": "{slot}/vm_image.vdi", "storagecontrollername1":
          "Floppy Controller", "nic1": "nat", "cableconnected1": "off"}),
        ("bridged", "  <enable_network/>\n  <network_bridged_mode/>\n",
         {"nic1": "bridged", "cableconnected1": "on"}),
        # The distribution's pack is VNC, not the vendor's: dravik builds the VM without the
        # remote desktop.
        ("remote_desktop", "  <enable_remotedesktop/>\n", {"vrde": "off"}),
    ]

    def test_bringup_of_each_shape_is_accepted_and_matches_the_job(self):
        for name, tags, expected in self.SHAPES:
            with self.subTest(shape=name):
                job = Job(name, tags)
                job.run(["--register_only"])
                self.assertEqual(job.result["status"], REGISTERED_ONLY, job.describe())
                self.assert_building_accepted(job)
                info = vm_info(job.vm())
                common = {"name": job.vm(), "memory": "64", "ostype": "Linux 2.6 / 3.x / 4.x / "
                          "5.x (32-bit)", "usb": "off", "audio": "none", "clipboard": "disabled",
                          "draganddrop": "disabled", "uart1": "off", "lpt1": "off",
                          "boot1": "disk", "boot2": "dvd"}
                for key, value in list(common.items()) + list(expected.items()):
                    self.assertEqual(info.get(key), value.replace("{slot}", job.slot),
                                     "%s\n%s" % (key, job.describe()))
                if name == "ide_nat_forwards_shared":
                    rules = [v for k, v in info.items() if k.startswith("Forwarding(")]
                    self.assertTrue(any(r.endswith(",,80") for r in rules), rules)
                    self.assertTrue(any(r.endswith(",,22") for r in rules), rules)
                if name == "remote_desktop":
                    self.assertIn("remote desktop not enabled", job.log())
                # The client's abort at the next start: dravik's clean-up removes the VM and
                # its media with the real tool.
                job.run(script="0 abort\n")
                self.assertNotIn(job.vm(), registered_vms(), job.describe())
                _, hdds, _ = vbm("list", "hdds")
                self.assertNotIn(job.slot + "/", hdds)
                for command, code, output in job.calls():
                    if sub(command) in ("unregistervm", "storagectl", "snapshot"):
                        self.assertEqual(code, 0, "%s\n%s" % (command, output))

    def test_iso_job_without_guest_additions_finishes_with_the_note_and_builds_nothing(self):
        job = Job("iso_cache", "  <enable_isocontextualization/>\n  <enable_cache_disk/>\n",
                  iso=True, cache=True)
        job.run()
        self.assertIsNotNone(job.result["status"], job.describe())
        self.assertNotEqual(job.result["status"], 0)
        self.assertIn("VBoxGuestAdditions.iso", job.log())
        self.assertFalse([c for c in job.calls(False) if sub(c[0]) == "createvm"])
        self.assertNotIn(job.vm(), registered_vms())

    # ---- restart paths that need no running VM ----

    def test_registered_vm_is_reused_and_a_failed_start_keeps_it(self):
        job = Job("reuse", "  <enable_shared_directory/>\n")
        job.run(["--register_only"])
        self.assertEqual(job.result["status"], REGISTERED_ONLY, job.describe())
        uuid = vm_info(job.vm()).get("UUID")
        job.run()
        # No second creation; the start fails as without a driver, and the VM is kept.
        self.assertFalse([c for c in job.calls() if sub(c[0]) == "createvm"], job.describe())
        starts = [c for c in job.calls() if sub(c[0]) == "startvm"]
        self.assertTrue(starts, job.describe())
        self.assertIn("terminated unexpectedly during startup", starts[-1][2])
        self.assertEqual(job.result["outcome"], "gave_up", job.describe())
        self.assertIsNone(job.result["status"])
        self.assertEqual(job.reasons(), [DIED_EARLY_REASON], job.describe())
        self.assertEqual(vm_info(job.vm()).get("UUID"), uuid)
        job.run(script="0 abort\n")
        self.assertNotIn(job.vm(), registered_vms())

    def test_offline_checkpoint_snapshot_is_restored_before_the_start(self):
        job = Job("checkpoint", "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n")
        job.run(["--register_only"])
        self.assertEqual(job.result["status"], REGISTERED_ONLY, job.describe())
        rc, out, err = vbm("snapshot", job.vm(), "take", "keldo_60")
        self.assertEqual(rc, 0, err)
        with open(job.slot + "/vbox_checkpoint.txt", "w") as f:
            f.write("60.000000 12.000000 0 0\n")
        job.run()
        calls = [c for c in job.calls() if sub(c[0]) in ("snapshot", "startvm")]
        restore = [i for i, c in enumerate(calls) if "restorecurrent" in c[0]]
        start = [i for i, c in enumerate(calls) if sub(c[0]) == "startvm"]
        self.assertTrue(restore and start and restore[0] < start[0], job.describe())
        self.assertEqual(calls[restore[0]][1], 0, calls[restore[0]])
        self.assertIn("Restoring snapshot 'keldo_60'", calls[restore[0]][2])
        self.assertEqual(job.reasons(), [DIED_EARLY_REASON])
        job.run(script="0 abort\n")
        self.assertNotIn(job.vm(), registered_vms())

    # ---- several tasks at once against one VBoxSVC ----

    def test_several_tasks_at_once_each_get_their_own_copy_of_one_image(self):
        stop_service()  # the tasks start the service themselves, all at once
        jobs = [Job("many", "  <enable_shared_directory/>\n") for _ in range(4)]
        # One image, copied into each job: the same file content and UUID.
        for j in jobs[1:]:
            shutil.copy(jobs[0].dir + "/vm_image.vdi", j.dir + "/vm_image.vdi")
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            list(pool.map(lambda j: j.run(["--register_only"]), jobs))
        uuids = set()
        for j in jobs:
            self.assertEqual(j.result["status"], REGISTERED_ONLY, j.describe())
            info = vm_info(j.vm())
            self.assertEqual(info.get("Hard Disk Controller-0-0"), j.slot + "/vm_image.vdi")
            uuids.add(info.get("Hard Disk Controller-ImageUUID-0-0"))
        self.assertEqual(len(uuids), len(jobs))
        for j in jobs:
            j.run(script="0 abort\n")
            self.assertNotIn(j.vm(), registered_vms())

    def test_client_warns_when_the_users_service_runs_for_another_home(self):
        vbm("list", "vms")  # the service now runs for the suite's home, idle for a few seconds
        job = Job("other_home", "")
        job.run(["--register_only"], vbox_home=WORK + "/other_home")
        self.assertIn("this user's VBoxSVC already runs for the VirtualBox home " + VBOX_HOME,
                      job.output)
        # And so it is: the VM went to the service's home.
        self.assertIn(job.vm(), registered_vms(), job.describe())
        job.run(script="0 abort\n", vbox_home=WORK + "/other_home")
        self.assertNotIn(job.vm(), registered_vms())

    # ---- the host without a kernel driver ----

    def test_missing_kernel_driver_postpones_the_task_and_builds_no_vm(self):
        job = Job("no_driver", "  <enable_shared_directory/>\n")
        job.run(quiet=False)
        self.assertEqual(job.result["outcome"], "gave_up", job.describe())
        self.assertIsNone(job.result["status"])
        self.assertEqual(job.reasons(), [KERNEL_DRIVER_REASON], job.describe())
        self.assertIn("WARNING: The character device /dev/vboxdrv does not exist.",
                      job.trace_text())
        self.assertFalse([c for c in job.calls() if sub(c[0]) == "createvm"])
        self.assertNotIn(job.vm(), registered_vms())

    # ---- the launcher's binary, called directly for the periodic calls ----

    def test_real_launcher_is_recognised_and_its_binary_answers_as_the_launcher(self):
        job = Job("launcher", "")
        job.run(quiet=False)
        self.assertIn("VBoxManage: periodic calls go to %s directly.\n" % TOOL, job.log(),
                      job.describe())
        # The quiet launcher of the other runs execs a fixed path: it is not taken for one.
        quiet = Job("quiet_launcher", "")
        quiet.run()
        self.assertIn("VBoxManage: every call goes through PATH's VBoxManage: %s/VBoxManage "
                      "is a script that does not run \"$INSTALL_DIR/VBoxManage\".\n" % QUIET,
                      quiet.log(), quiet.describe())
        subprocess.run([BIN + "/clientsim", "clean", quiet.slot], env=env(True),
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=120)

        name = "direct_check"
        rc, _, err = vbm("createvm", "--name", name, "--register")
        self.assertEqual(rc, 0, err)
        try:
            # As dravik runs it: the environment it gives the launcher, the binary by its path.
            e = env(False)
            e["LC_ALL"] = "C.UTF-8"
            args = ["-q", "showvminfo", name, "--machinereadable"]
            direct = subprocess.run([TOOL] + args, env=e, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=120)
            launched = subprocess.run(["VBoxManage"] + args, env=e, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=120)
            self.assertEqual(direct.returncode, 0, direct.stdout)
            self.assertEqual(launched.returncode, 0, launched.stdout)
            d = direct.stdout.decode(errors="replace")
            l = launched.stdout.decode(errors="replace")
            self.assertIn('name="%s"' % name, d)
            # The launcher's own warning (no driver here) comes first, then the same answer.
            self.assertTrue(l.startswith("WARNING: The character device /dev/vboxdrv"), l)
            self.assertEqual(l[l.index(d.split("\n")[0]):] if d else l, d)
        finally:
            vbm("unregistervm", name, "--delete")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(QUIET)
    with open(QUIET + "/VBoxManage", "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % TOOL)
    os.chmod(QUIET + "/VBoxManage", 0o755)
    version = subprocess.run([TOOL, "--version"], stdout=subprocess.PIPE, env=env(True))
    print("real VBoxManage %s" % version.stdout.decode().strip())
    argv = [sys.argv[0]] + sys.argv[1:]
    prog = unittest.main(argv=argv, exit=False, verbosity=2)
    r = prog.result
    # A test with failing sub-tests counts once.
    failed = len({id(t) for t, _ in r.failures + r.errors})
    print("%d passed, %d failed" % (r.testsRun - failed - len(r.skipped), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

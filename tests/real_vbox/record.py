#!/usr/bin/env python3
"""Records the real VBoxManage's answers to the commands vboxsim implements.

Runs inside the real VirtualBox root (tests/real_vbox/run.sh --record). Each case is a list of
VBoxManage calls; every call is recorded with its stdout and stderr apart and its exit status,
normalised (UUIDs, times, paths and the kernel release in the launcher's warning only) so that vboxsim's replay
(tests/vboxsim/real_replay_test.cpp) can compare. One JSON file per case in OUT_DIR.

A step's "check" tells the replay what must agree:
  "exact"                      status, stdout and stderr;
  "status"                     the status only (the output is the host's: its interfaces...);
  {"keys": [...], "present": [...]}
                               the status, the whole line of each key in "keys" ("key=..." or
                               "Key: ...") and, for "present", only whether the key is there.
"""
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = "/tmp/dravik-record"
VBOX_HOME = ROOT + "/vbox_home"
USER_HOME = ROOT + "/user"

# The media a case needs, by kind; the replay writes its own files of the same names.
DISK, ISO, FLOPPY = "disk", "iso", "floppy"

# The options of dravik's bring-up, in its order (dravik/vm/vbox_create.cpp).
def bringup(vm, slot, audio=("--audio-enabled", "off")):
    return [
        (["createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"],
         "exact"),
        (["modifyvm", vm, "--description", "result_1_0"], "exact"),
        (["modifyvm", vm, "--cpus", "1"], "exact"),
        (["modifyvm", vm, "--memory", "64"], "exact"),
        (["modifyvm", vm, "--acpi", "on", "--ioapic", "on"], "exact"),
        (["modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
          "none"], "exact"),
        (["modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"],
         "exact"),
        (["modifyvm", vm, "--usb", "off"], "exact"),
        (["modifyvm", vm, "--uart1", "off", "--uart2", "off"], "exact"),
        (["modifyvm", vm, "--lpt1", "off", "--lpt2", "off"], "exact"),
        (["modifyvm", vm] + list(audio), "exact"),
        (["modifyvm", vm, "--clipboard", "disabled"], "exact"),
        (["modifyvm", vm, "--draganddrop", "disabled"], "exact"),
    ]

VMINFO_KEYS = ["name", "ostype", "memory", "cpus", "acpi", "ioapic", "boot1", "boot2", "boot3",
               "boot4", "VMState", "nic1", "cableconnected1", "usb", "uart1", "uart2", "lpt1",
               "lpt2", "audio", "clipboard", "draganddrop", "hwvirtex", "description",
               "storagecontrollername0", "storagecontrollertype0",
               "\"Hard Disk Controller-0-0\"", "\"Hard Disk Controller-ImageUUID-0-0\"",
               "SharedFolderNameMachineMapping1", "SharedFolderPathMachineMapping1", "vrde",
               "vrdeport", "vrdeaddress", "Forwarding(0)", "Forwarding(1)"]

def cases():
    s = "{SLOT}"
    out = []
    out.append({"name": "version_and_host", "files": {}, "steps": [
        (["--version"], "exact"),
        (["list", "extpacks"], "exact"),
        (["list", "runningvms"], "exact"),
        (["list", "vms"], "exact"),
        (["list", "systemproperties"],
         {"keys": ["API version:", "Remote desktop ExtPack:",
                   "Default Guest Additions ISO:", "Default hard disk format:"]}),
        (["list", "hostinfo"], {"keys": ["Host Information:"], "present": ["Processor count:"]}),
        (["list", "bridgedifs"], "status"),
    ]})
    out.append({"name": "not_found", "files": {}, "steps": [
        (["showvminfo", "nosuch", "--machinereadable"], "exact"),
        (["showvminfo", "nosuch"], "exact"),
        (["modifyvm", "nosuch", "--memory", "64"], "exact"),
        (["controlvm", "nosuch", "pause"], "exact"),
        (["startvm", "nosuch", "--type", "headless"], "exact"),
        (["snapshot", "nosuch", "list"], "exact"),
        (["unregistervm", "nosuch", "--delete"], "exact"),
        (["closemedium", "disk", s + "/nosuch.vdi"], "exact"),
        (["showhdinfo", s + "/nosuch.vdi"], "exact"),
    ]})
    vm = "rec_ide"
    steps = bringup(vm, s) + [
        (["storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
          "PIIX4"], "exact"),
        (["storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"], "exact"),
        (["storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
          "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", s + "/vm_image.vdi"],
         "exact"),
        (["closemedium", "disk", s + "/vm_image.vdi"], "exact"),
        (["bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"],
         "exact"),
        (["modifyvm", vm, "--nicbandwidthgroup1", vm + "_net"], "exact"),
        (["storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device",
          "0", "--medium", s + "/vm_floppy_0.img"], "exact"),
        (["modifyvm", vm, "--cableconnected1", "on"], "exact"),
        (["modifyvm", vm, "--natpf1", ",tcp,,8080,,80"], "exact"),
        (["modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,2222,,22"], "exact"),
        (["sharedfolder", "add", vm, "--name", "shared", "--hostpath", s + "/shared"], "exact"),
        (["modifyvm", vm, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
          "default", "--vrdeauthtype", "null", "--vrdeport", "5901", "--vrdeaddress",
          "127.0.0.1"], "exact"),
        (["showvminfo", vm, "--machinereadable"], {"keys": VMINFO_KEYS}),
        (["bandwidthctl", vm, "set", vm + "_net", "--limit", "512k"], "exact"),
        (["controlvm", vm, "pause"], "exact"),
        (["controlvm", vm, "poweroff"], "exact"),
        (["controlvm", vm, "setlinkstate1", "off"], "exact"),
        (["debugvm", vm, "statistics", "--pattern", "/Devices/*/TransmitBytes"], "exact"),
        (["discardstate", vm], "exact"),
        (["snapshot", vm, "restorecurrent"], "exact"),
        (["snapshot", vm, "list"], "exact"),
        (["snapshot", vm, "take", "keldo_60"], "exact"),
        (["snapshot", vm, "list", "--machinereadable"],
         {"keys": ["SnapshotName", "CurrentSnapshotName", "CurrentSnapshotNode"]}),
        (["snapshot", vm, "restorecurrent"], "exact"),
        (["showvminfo", vm, "--machinereadable"], {"keys": ["VMState"]}),
        (["snapshot", vm, "delete", "keldo_60"], "exact"),
        (["startvm", vm, "--type", "headless"], "exact"),
        (["showvminfo", vm, "--machinereadable"], {"keys": ["VMState"]}),
        (["storagectl", vm, "--name", "Floppy Controller", "--remove"], "exact"),
        (["storagectl", vm, "--name", "Hard Disk Controller", "--remove"], "exact"),
        (["unregistervm", vm, "--delete"], "exact"),
        (["closemedium", "disk", s + "/vm_image.vdi"], "exact"),
        (["list", "vms"], "exact"),
    ]
    out.append({"name": "bringup_ide", "files": {"vm_image.vdi": DISK,
                                                 "vm_floppy_0.img": FLOPPY}, "steps": steps})
    vm = "rec_sata"
    steps = bringup(vm, s) + [
        (["storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
          "IntelAHCI", "--hostiocache", "off", "--portcount", "3"], "exact"),
        (["storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
          "--device", "0", "--type", "dvddrive", "--medium", s + "/vm_isocontext.iso"], "exact"),
        (["storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "2",
          "--device", "0", "--type", "dvddrive", "--medium", "additions"], "exact"),
        (["storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1",
          "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", s + "/vm_cache.vdi"],
         "exact"),
        (["storageattach", vm, "--storagectl", "No Such Controller", "--port", "0",
          "--device", "0", "--type", "hdd", "--medium", s + "/vm_cache.vdi"], "exact"),
        (["showvminfo", vm, "--machinereadable"],
         {"keys": ["storagecontrollername0", "storagecontrollertype0",
                   "storagecontrollerportcount0", "\"Hard Disk Controller-0-0\"",
                   "\"Hard Disk Controller-1-0\""]}),
        (["storagectl", vm, "--name", "Hard Disk Controller", "--remove"], "exact"),
        (["unregistervm", vm, "--delete"], "exact"),
        (["closemedium", "disk", s + "/vm_cache.vdi"], "exact"),
    ]
    out.append({"name": "bringup_sata_iso", "files": {"vm_isocontext.iso": ISO,
                                                      "vm_cache.vdi": DISK}, "steps": steps})
    vm = "rec_opts"
    steps = [
        (["createvm", "--name", vm, "--basefolder", s, "--ostype", "Linux26", "--register"],
         "exact"),
        (["modifyvm", vm, "--audio", "none"], "exact"),
        (["showvminfo", vm, "--machinereadable"], {"keys": ["audio"]}),
        (["modifyvm", vm, "--audio-driver", "default"], "exact"),
        (["modifyvm", vm, "--audio-enabled", "off"], "exact"),
        (["showvminfo", vm, "--machinereadable"], {"keys": ["audio"]}),
        (["modifyvm", vm, "--foo"], "exact"),
        (["modifyvm", vm, "--memory", "1"], "exact"),
        (["modifyvm", vm, "--bridgeadapter1", "nosuch0"], "exact"),
        (["storagectl", vm, "--name", "SATA", "--add", "sata", "--sataportcount", "3"], "exact"),
        (["storagectl", vm, "--name", "SATA", "--foo"], "exact"),
        (["storageattach", vm, "--foo"], "exact"),
        (["snapshot", vm, "take"], "exact"),
        (["controlvm", vm, "frobnicate"], "exact"),
        (["showvminfo", vm, "--foo"], "exact"),
        (["bandwidthctl", vm, "add", "g", "--type", "network", "--limit", "fast"], "exact"),
        (["unregistervm", vm, "--delete"], "exact"),
    ]
    out.append({"name": "options", "files": {}, "steps": steps})
    return out


def cut_usage(text):
    """The tool's usage text after a refused option, down to its first line: the replay
    compares only that a usage text stands there, and the body changes with every version."""
    out, in_usage = [], False
    for line in text.split("\n"):
        if in_usage and not line.startswith("VBoxManage: error:"):
            continue
        in_usage = line.startswith("Usage")
        out.append(line)
    return "\n".join(out)


def normaliser(slot):
    pairs = sorted([(slot, "{SLOT}"), (VBOX_HOME, "{VBOXHOME}"), (USER_HOME, "{HOME}")],
                   key=lambda p: -len(p[0]))
    # The launcher names the kernel's headers from `uname -r`.
    headers = re.compile(r"most likely linux-headers-[^\n]*\.")
    uuid = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                      r"[0-9a-fA-F]{12}")
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z?")

    def norm(text):
        text = cut_usage(text)
        for path, name in pairs:
            text = text.replace(path, name)
        text = uuid.sub("{UUID}", text)
        text = stamp.sub("{TIME}", text)
        return headers.sub("most likely linux-headers-{KERNEL}.", text)
    return norm


def vbm(args, env, cwd=None):
    p = subprocess.run(["VBoxManage", "-q"] + args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def make_file(path, kind, env):
    if kind == DISK:
        rc, _, err = vbm(["createmedium", "disk", "--filename", path, "--size", "4"], env)
        if rc != 0:
            raise SystemExit("cannot create %s: %s" % (path, err))
        # The disk is left unregistered, as a task's image arrives.
        vbm(["closemedium", "disk", path], env)
    elif kind == ISO:
        with open(path, "wb") as f:
            f.write(b"\0" * (2048 * 32))
    elif kind == FLOPPY:
        with open(path, "wb") as f:
            f.write(b"\0" * 1474560)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "/tmp/dravik-record-out"
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(USER_HOME)
    os.makedirs(out_dir, exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": USER_HOME, "VBOX_USER_HOME": VBOX_HOME,
           "USER": "root", "LOGNAME": "root", "LANG": "C.UTF-8"}
    for case in cases():
        slot = ROOT + "/" + case["name"]
        os.makedirs(slot + "/shared")
        norm = normaliser(slot)
        for name, kind in case["files"].items():
            make_file(slot + "/" + name, kind, env)
        steps = []
        for args, check in case["steps"]:
            real_args = [a.replace("{SLOT}", slot) for a in args]
            rc, out, err = vbm(real_args, env, cwd=slot)
            steps.append({"args": args, "check": check, "status": rc, "stdout": norm(out),
                          "stderr": norm(err)})
        rc, version, _ = vbm(["--version"], env)
        record = {"case": case["name"], "files": case["files"],
                  "version": version.strip().splitlines()[-1] if version.strip() else "",
                  "steps": steps}
        with open(out_dir + "/" + case["name"] + ".json", "w") as f:
            json.dump(record, f, indent=1, ensure_ascii=False)
            f.write("\n")
        print("recorded %s: %d steps" % (case["name"], len(steps)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

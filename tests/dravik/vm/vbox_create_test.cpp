// create_vm against vboxsim: the exact command sequence per job configuration, the machine it
// leaves, the hardware-acceleration decision, and hostile values.

#include <functional>
#include <regex>
#include <set>

#include "dravik/task/job_state.h"
#include "dravik/vm/floppyio.h"
#include "dravik/vm/vbox_vm.h"
#include "runtime/app_ipc.h"
#include "runtime/keldo_api.h"
#include "tests/dravik/vm/edit_job.h"
#include "tests/dravik/vm/fake_runner.h"
#include "tests/dravik/vm/vboxsim_fixture.h"

namespace {

using vboxsim_test::Argv;
using vboxsim_test::show;
using Calls = std::vector<Argv>;

// The left list is taken by value, so a chain such as machine(...) + nat(...) + devices_off(...)
// grows one temporary from left to right and leaves the named operands untouched. Order matters:
// the tests compare the result with the recorded calls position by position.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The commands every creation starts with, up to the network adapter.
Calls machine(const std::string& name, const std::string& slot, const VBOX_VM& vm) {
  // The values are read from the VM's own options, so a job edited after prepare() still gets a
  // matching expectation. Each setting is a call of its own, and the order counts:
  // StoppingCommandEndsCreationWithItsResult relies on create, description and cpus coming before
  // memory.
  return {
      {"-q", "createvm", "--name", name, "--basefolder", slot, "--ostype", vm.options().os_name,
       "--register"},
      {"-q", "modifyvm", name, "--description", vm.options().job_vm_description},
      {"-q", "modifyvm", name, "--cpus", vm.options().vm_cpus},
      {"-q", "modifyvm", name, "--memory", vm.options().memory_size_mb},
      {"-q", "modifyvm", name, "--acpi", "on", "--ioapic", "on"},
      {"-q", "modifyvm", name, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
       "none"},
  };
}

// Puts one call on each line, so a single comparison of two strings covers the number, order and
// arguments of the calls, and a failure prints both lists in full.
std::string show_calls(const Calls& calls) {
  std::string s;
  for (const Argv& a : calls) s += show(a) + "\n";
  return s;
}

// The adapter starts with its cable disconnected. Jobs with enable_network expect a later
// `--cableconnected1 on`, sent after the storage and bandwidth steps; in the other rows the cable
// stays off.
Calls nat(const std::string& name) {
  return {{"-q", "modifyvm", name, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1",
           "off"}};
}

// Audio is switched off with `--audio-enabled off` from 7.0 on, where `--audio` is deprecated.
Calls devices_off(const std::string& name, bool audio_enabled) {
  Argv audio = audio_enabled ? Argv{"-q", "modifyvm", name, "--audio-enabled", "off"}
                             : Argv{"-q", "modifyvm", name, "--audio", "none"};
  return {
      {"-q", "modifyvm", name, "--usb", "off"},
      {"-q", "modifyvm", name, "--uart1", "off", "--uart2", "off"},
      {"-q", "modifyvm", name, "--lpt1", "off", "--lpt2", "off"},
      audio,
      {"-q", "modifyvm", name, "--clipboard", "disabled"},
      {"-q", "modifyvm", name, "--draganddrop", "disabled"},
  };
}

// Picks the audio option from the version the VM holds. atoi stops at the first character that is
// not a digit, so "7.0.14r161095" gives 7 and the newer option, while "4.3.12r93733" gives 4 and
// `--audio none`. An empty version gives 0 and so also the older form.
Calls devices_off(const std::string& name, const VBOX_VM& vm) {
  return devices_off(name, std::atoi(vm.state.vbox_version.c_str()) >= 7);
}

// Holds the arguments that the fixed-disk controllers have in common. Rows for SATA and SCSI
// append `--hostiocache off`, and SATA also a port count, at the end; the IDE rows use the result
// as it is.
Argv controller(const std::string& name, const std::string& type, const std::string& model) {
  return {"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", type,
          "--controller", model};
}

// The empty string after `--setuuid` is an argument in its own right. It has to reach the tool as
// such, or `--medium` would be taken as the value of `--setuuid`.
Argv attach_disk(const std::string& name, const std::string& slot, const char* file) {
  return {"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
          "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + file};
}

// The group is named after the VM with "_net" appended. attach_bandwidth() builds the same name,
// and MachineAsVirtualBoxSeesIt looks for it, so the three must change together. The group has to
// be added before the adapter can be attached to it.
Argv bandwidth(const std::string& name) {
  return {"-q", "bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit",
          "1024G"};
}

Argv attach_bandwidth(const std::string& name) {
  return {"-q", "modifyvm", name, "--nicbandwidthgroup1", name + "_net"};
}

// Gives each test a slot folder with guest images and a plain job to start from. A test calls
// prepare(), then changes the job with edit_job(), then runs create_vm() and reads new_calls().
// The job names its files relative to the slot, while the expected commands carry the full path
// built from dir().
class CreateVmTest : public vboxsim_test::VboxsimTest {
 protected:
  void SetUp() override {
    // The base class comes first: it sets up the folders, and the relative names below must land
    // in the new slot and not in whatever folder was current before.
    VboxsimTest::SetUp();
    vboxsim_test::write_file("vm_image.vdi", "#vboxsim-guest\nidle\n");
    vboxsim_test::write_file("vm_isocontext.iso", "#vboxsim-guest\nidle\n");
    vboxsim_test::write_file("vm_cache.vdi", "cache");
  }

  // A job of the given shape, with a new client on a host with acceleration.
  void prepare(VBOX_VM& vm, const std::string& version) {
    // The version has to be configured before initialize(), which is where the VM learns about the
    // simulated host. create_vm() later picks its options by that version.
    configure("version", version);
    // An ASSERT in a helper returns from the helper only. After a failed initialize() the calling
    // test goes on, with the job not set and the calls not marked, so look at this failure first
    // when several are reported.
    ASSERT_EQ(vm.initialize(), 0);
    set_job(vm);
    // Marked last, so that new_calls() leaves out what initialize() ran and starts with the
    // createvm command.
    mark_calls();
  }

  // The settings of a plain job (IDE disk, NAT, no options) from a new client in slot 3 on a
  // host with acceleration.
  static void set_job(VBOX_VM& vm) {
    // Static and free of the simulator, so that the test with the scripted runner can use the same
    // job. The vmx feature, the absent hypervisor flag and a client that reports failures together
    // keep hardware acceleration on; otherwise a `--hwvirtex off` call would appear in the
    // expected sequences.
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      job.client_reports_acceleration_failures = true;
      job.processor_features = "fpu vmx sse2";
      job.slot = 3;
      job.job_vm_name = "keldo_0123456789abcdef";
      job.job_vm_description = "result_1_0";
      job.os_name = "Linux26";
      job.vm_cpus = "2";
      job.memory_size_mb = "256";
      job.disk_image_filename = "vm_image.vdi";
    });
  }
};

// Runs create_vm() once per row and compares the recorded calls with a list the row builds.
// Afterwards it checks what the list alone can't prove: that ports were really chosen, that they
// differ, that the choices were logged and that the floppy image exists.
TEST_F(CreateVmTest, CommandSequencePerConfiguration) {
  if (!require_vboxsim()) return;
  struct Row {
    const char* what;
    const char* version;
    const char* extpack;
    std::function<void(VBOX_VM&)> job;
    // Given the VM because some arguments exist only after create_vm() has run, such as chosen
    // host ports and the remote desktop port. It must therefore be called after creation, not when
    // the row is set up.
    std::function<Calls(const std::string& name, const std::string& slot, const VBOX_VM& vm)>
        expected;
  } rows[] = {
      {"IDE, NAT, no options, VirtualBox 7", "7.0.14r161095", "installed", [](VBOX_VM&) {},
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"), attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n), attach_bandwidth(n)};
       }},
      {"SATA, VirtualBox 4.3.12", "4.3.12r93733", "installed",
       [](VBOX_VM& vm) {
         // This row and the next fix the name of the port count option on both sides of a version
         // boundary: 4.3.12 gets `--portcount`, 4.2.18 gets `--sataportcount`. The count of 3
         // covers ports 0, 1 and 2, which the ISO rows use for the context image, the cache disk
         // and the Guest Additions.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.vm_disk_controller_type = "sata";
           job.vm_disk_controller_model = "IntelAHCI";
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         Argv ctl = controller(n, "sata", "IntelAHCI");
         ctl.insert(ctl.end(), {"--hostiocache", "off", "--portcount", "3"});
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{ctl, attach_disk(n, s, "vm_image.vdi"), bandwidth(n), attach_bandwidth(n)};
       }},
      {"SATA, VirtualBox 4.2.18", "4.2.18r88780", "installed",
       [](VBOX_VM& vm) {
         // The upper-case type must be passed on as written and still be recognized as SATA, since
         // the port count is expected here as well.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.vm_disk_controller_type = "SATA";
           job.vm_disk_controller_model = "IntelAHCI";
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         Argv ctl = controller(n, "SATA", "IntelAHCI");
         ctl.insert(ctl.end(), {"--hostiocache", "off", "--sataportcount", "3"});
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{ctl, attach_disk(n, s, "vm_image.vdi"), bandwidth(n), attach_bandwidth(n)};
       }},
      {"SCSI, VirtualBox 4.2.0: no bandwidth group", "4.2.0r80737", "installed",
       [](VBOX_VM& vm) {
         // SCSI gets the host cache option but no port count. The storage attach is the last call
         // expected: on 4.2.0 neither bandwidth command is sent, while the 4.2.18 row above has
         // both.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.vm_disk_controller_type = "SCSI";
           job.vm_disk_controller_model = "LsiLogic";
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         Argv ctl = controller(n, "SCSI", "LsiLogic");
         ctl.insert(ctl.end(), {"--hostiocache", "off"});
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{ctl, attach_disk(n, s, "vm_image.vdi")};
       }},
      {"ISO with cache disk: PIIX4 becomes SATA IntelAHCI", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         // The job leaves the controller at its default, which the plain row shows to be ide with
         // PIIX4, and the expected command has sata with IntelAHCI instead. vm_image.vdi is still
         // named in the job but is not attached: the ISO takes port 0. The attach order is port 0,
         // then 2, then 1.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_isocontextualization = true;
           job.enable_cache_disk = true;
           job.iso_image_filename = "vm_isocontext.iso";
           job.cache_image_filename = "vm_cache.vdi";
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         Argv ctl = controller(n, "sata", "IntelAHCI");
         ctl.insert(ctl.end(), {"--hostiocache", "off", "--portcount", "3"});
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{ctl,
                      {"-q", "storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                       "0", "--device", "0", "--type", "dvddrive", "--medium",
                       s + "/vm_isocontext.iso"},
                      {"-q", "storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                       "2", "--device", "0", "--type", "dvddrive", "--medium",
                       vm.state.guest_additions_iso},
                      {"-q", "storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                       "1", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                       s + "/vm_cache.vdi"},
                      bandwidth(n),
                      attach_bandwidth(n)};
       }},
      {"ISO without cache disk, model kept", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         // A controller other than the default is kept even with an ISO. Without a cache disk port
         // 1 stays empty, and the Guest Additions remain on port 2 and do not move up.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_isocontextualization = true;
           job.iso_image_filename = "vm_isocontext.iso";
           job.vm_disk_controller_type = "scsi";
           job.vm_disk_controller_model = "LsiLogic";
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         // The controller command needs extra arguments appended, which an initializer list can't
         // do, so a lambda called on the spot builds it in place.
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{[&] {
                        Argv ctl = controller(n, "scsi", "LsiLogic");
                        ctl.insert(ctl.end(), {"--hostiocache", "off"});
                        return ctl;
                      }(),
                      {"-q", "storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                       "0", "--device", "0", "--type", "dvddrive", "--medium",
                       s + "/vm_isocontext.iso"},
                      {"-q", "storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                       "2", "--device", "0", "--type", "dvddrive", "--medium",
                       vm.state.guest_additions_iso},
                      bandwidth(n),
                      attach_bandwidth(n)};
       }},
      {"floppy, bridged", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         // In bridged mode the adapter command has no DNS proxy option, and the interface name
         // comes from the answer to `list bridgedifs`, so that query must come between the two
         // modifyvm calls. The floppy controller is added before the disk is attached, but its
         // image goes in last, after the bandwidth group.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_floppyio = true;
           job.floppy_image_filename = "vm_floppy_3.img";
           job.network_bridged_mode = true;
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) +
                Calls{{"-q", "modifyvm", n, "--nic1", "bridged", "--cableconnected1", "off"},
                      {"-q", "list", "bridgedifs"},
                      {"-q", "modifyvm", n, "--bridgeadapter1", "eth0"}} +
                devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      {"-q", "storagectl", n, "--name", "Floppy Controller", "--add", "floppy"},
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "storageattach", n, "--storagectl", "Floppy Controller", "--port", "0",
                       "--device", "0", "--medium", s + "/vm_floppy_3.img"}};
       }},
      {"network: job-file rules, then the short form", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_network = true;
           job.forwarded_ports = {{8080, 8080, true}, {2222, 22, false}};
           job.pf_guest_port = 80;
           job.pf_host_port = 0;
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "modifyvm", n, "--cableconnected1", "on"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,,8080,,8080"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,127.0.0.1,2222,,22"},
                      {"-q", "modifyvm", n, "--natpf1",
                       ",tcp,127.0.0.1," + std::to_string(vm.state.pf_host_port) + ",,80"}};
       }},
      {"network: job-file rules with host port 0 get free ports of their addresses",
       "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_network = true;
           job.forwarded_ports = {{0, 8080, true}, {0, 8081, true}, {0, 22, false}};
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         // Reads the chosen port by position, which works because the state keeps the rules in job
         // order: index 0 belongs to guest port 8080, 1 to 8081 and 2 to 22.
         auto port = [&vm](size_t i) {
           return std::to_string(vm.state.forwarded_ports[i].host_port);
         };
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "modifyvm", n, "--cableconnected1", "on"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,," + port(0) + ",,8080"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,," + port(1) + ",,8081"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,127.0.0.1," + port(2) + ",,22"}};
       }},
      {"network with the short form's port restored", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_network = true;
           job.pf_guest_port = 80;
         });
         // A port already in the state must be kept, not chosen anew. The expected rule therefore
         // has 34567 written out; taking it from the state would also accept a port that creation
         // had replaced.
         vm.state.pf_host_port = 34567;
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "modifyvm", n, "--cableconnected1", "on"},
                      {"-q", "modifyvm", n, "--natpf1", ",tcp,127.0.0.1,34567,,80"}};
       }},
      {"remote desktop with the extension pack, shared folder", "7.0.14r161095", "installed",
       [](VBOX_VM& vm) {
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_remotedesktop = true;
           job.enable_shared_directory = true;
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "list", "extpacks"},
                      {"-q", "modifyvm", n, "--vrde", "on", "--vrdeextpack", "default",
                       "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeport",
                       std::to_string(vm.state.remote_desktop_port), "--vrdeaddress", "127.0.0.1"},
                      {"-q", "sharedfolder", "add", n, "--name", "shared", "--hostpath",
                       s + "/shared"}};
       }},
      {"remote desktop without the extension pack", "7.0.14r161095", "none",
       [](VBOX_VM& vm) {
         // The same job as above on a host without the pack: the query is still made, the `--vrde`
         // command is left out, and creation goes on to the shared folder and returns 0.
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.enable_remotedesktop = true;
           job.enable_shared_directory = true;
         });
       },
       [](const std::string& n, const std::string& s, const VBOX_VM& vm) {
         return machine(n, s, vm) + nat(n) + devices_off(n, vm) +
                Calls{controller(n, "ide", "PIIX4"),
                      attach_disk(n, s, "vm_image.vdi"),
                      bandwidth(n),
                      attach_bandwidth(n),
                      {"-q", "list", "extpacks"},
                      {"-q", "sharedfolder", "add", n, "--name", "shared", "--hostpath",
                       s + "/shared"}};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh home and slot per row.
    TearDown();
    // The framework has already called SetUp() once and will call TearDown() once more at the end,
    // so the loop tears down first and sets up second to keep the pairs balanced. The rows share
    // one VM name, so a machine left over from the row before would get in the way.
    SetUp();
    // Has to follow SetUp(), since the relative path must name the new slot.
    mkdir("shared", 0755);
    configure("extpack", row.extpack);
    VBOX_VM vm;
    prepare(vm, row.version);
    row.job(vm);
    // Noted before create_vm(), which replaces the zeros in the state with real ports. For the
    // rules {0, 8080}, {0, 8081}, {0, 22} it holds three times true; for host ports 8080 and 2222
    // it holds twice false.
    std::vector<bool> to_choose;
    for (const PORT_FORWARD& pf : vm.state.forwarded_ports) to_choose.push_back(pf.host_port == 0);
    testing::internal::CaptureStderr();
    int r = vm.create_vm();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(vm.target_vm_name(), vm.options().job_vm_name);
    Calls expected = row.expected(vm.options().job_vm_name, dir(), vm);
    Calls got = new_calls();
    EXPECT_EQ(got.size(), expected.size());
    // Runs to the longer of the two lists and shows "(none)" for the missing side, so an extra
    // call and a missing call are both reported with their position, and neither list is read past
    // its end.
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
      EXPECT_EQ(i < got.size() ? show(got[i]) : "(none)",
                i < expected.size() ? show(expected[i]) : "(none)")
          << "call " << i;
    }
    // Every rule sent has a port of its own, each chosen one logged.
    std::set<int> host_ports;
    for (size_t i = 0; i < vm.state.forwarded_ports.size(); ++i) {
      const PORT_FORWARD& pf = vm.state.forwarded_ports[i];
      EXPECT_GT(pf.host_port, 0) << "to guest port " << pf.guest_port;
      // insert() reports false in `second` when the port is already in the set, so two rules that
      // share a host port fail here.
      EXPECT_TRUE(host_ports.insert(pf.host_port).second) << "host port " << pf.host_port;
      std::string chosen = "chose free host port " + std::to_string(pf.host_port) +
                           " for guest port " + std::to_string(pf.guest_port) + "\n";
      // Compares two truth values, so it fails when a chosen port is not logged and also when a
      // fixed port is logged as chosen. The short form is appended to the list during creation, so
      // its index lies beyond to_choose and this wording is not expected for it.
      EXPECT_EQ(err.find(chosen) != std::string::npos, i < to_choose.size() && to_choose[i])
          << err;
    }
    // The expected command is built from the same state value, so a port of 0 would match on both
    // sides. Only this check notices that no port was set.
    if (vm.options().enable_remotedesktop && std::string(row.extpack) == "installed") {
      EXPECT_GT(vm.state.remote_desktop_port, 0);
    }
    // The short form has to end up as the last rule in the state, with the same host port as
    // pf_host_port and closed to remote hosts. The guest port is written as 80 because the rows
    // that use the short form all ask for 80; a row with another port needs this changed.
    if (vm.options().pf_guest_port) {
      EXPECT_GT(vm.state.pf_host_port, 0);
      EXPECT_EQ(vm.state.forwarded_ports.back().host_port, vm.state.pf_host_port);
      EXPECT_EQ(vm.state.forwarded_ports.back().guest_port, 80);
      EXPECT_FALSE(vm.state.forwarded_ports.back().is_remote);
    }
    if (vm.options().enable_floppyio) {
      // An ASSERT, because the next statement dereferences the pointer. Unlike the EXPECT checks
      // it ends the whole test, so later rows are not run.
      ASSERT_NE(vm.state.floppy_channel, nullptr);
      EXPECT_TRUE(vm.state.floppy_channel->ready());
      struct stat st;
      EXPECT_EQ(stat("vm_floppy_3.img", &st), 0);
      // The mask keeps the permission bits only. 0600 means that the owner alone may read and
      // write the floppy image.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// A typical job, in process against the scripted runner: floppy channel, network with a
// job-file rule and the restored short form, shared folder.
TEST_F(CreateVmTest, TypicalJobRunsExactlyTheseCommands) {
  // Declared before the VM, which keeps a pointer to it: locals are destroyed in reverse order, so
  // the runner outlives its user.
  FAKE_RUNNER fake;
  VBOX_VM vm;
  vm.runner = &fake;
  // initialize() is not called here, so the version that selects the audio option must be set by
  // hand. This test does not need the simulator.
  vm.state.vbox_version = "7.0.14r161095";
  set_job(vm);
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.job_vm_name = "keldo_t";
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy_3.img";
    job.enable_network = true;
    job.forwarded_ports = {{8080, 80, true}};
    job.pf_guest_port = 22;
    job.enable_shared_directory = true;
  });
  // With the host port preset nothing has to be chosen, and the last forwarding rule is the same
  // text on every run.
  vm.state.pf_host_port = 2222;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_vm(), 0);
  testing::internal::GetCapturedStderr();
  const std::string s = dir();
  // The fake records each command as one string, without the leading `-q` and with quotes around
  // arguments that are empty or contain spaces. The list also fixes how the optional parts
  // interleave: floppy image after the bandwidth group, then the cable, the rules and the shared
  // folder.
  EXPECT_EQ(fake.commands,
            (std::vector<std::string>{
                "createvm --name keldo_t --basefolder " + s + " --ostype Linux26 --register",
                "modifyvm keldo_t --description result_1_0",
                "modifyvm keldo_t --cpus 2",
                "modifyvm keldo_t --memory 256",
                "modifyvm keldo_t --acpi on --ioapic on",
                "modifyvm keldo_t --boot1 disk --boot2 dvd --boot3 none --boot4 none",
                "modifyvm keldo_t --nic1 nat --natdnsproxy1 on --cableconnected1 off",
                "modifyvm keldo_t --usb off",
                "modifyvm keldo_t --uart1 off --uart2 off",
                "modifyvm keldo_t --lpt1 off --lpt2 off",
                "modifyvm keldo_t --audio-enabled off",
                "modifyvm keldo_t --clipboard disabled",
                "modifyvm keldo_t --draganddrop disabled",
                "storagectl keldo_t --name 'Hard Disk Controller' --add ide --controller PIIX4",
                "storagectl keldo_t --name 'Floppy Controller' --add floppy",
                "storageattach keldo_t --storagectl 'Hard Disk Controller' --port 0 --device 0 "
                "--type hdd --setuuid '' --medium " +
                    s + "/vm_image.vdi",
                "bandwidthctl keldo_t add keldo_t_net --type network --limit 1024G",
                "modifyvm keldo_t --nicbandwidthgroup1 keldo_t_net",
                "storageattach keldo_t --storagectl 'Floppy Controller' --port 0 --device 0 "
                "--medium " +
                    s + "/vm_floppy_3.img",
                "modifyvm keldo_t --cableconnected1 on",
                "modifyvm keldo_t --natpf1 ,tcp,,8080,,80",
                "modifyvm keldo_t --natpf1 ,tcp,127.0.0.1,2222,,22",
                "sharedfolder add keldo_t --name shared --hostpath " + s + "/shared",
            }));
}

// Looks at the machine that results instead of the commands sent: it asks the tool for the VM's
// settings, checks the file on disk, and then checks that the log tells the steps in their order.
TEST_F(CreateVmTest, MachineAsVirtualBoxSeesIt) {
  if (!require_vboxsim()) return;
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy_3.img";
    job.enable_network = true;
    job.pf_guest_port = 80;
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(vm.create_vm(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string info =
      vboxmanage({"-q", "showvminfo", vm.options().job_vm_name, "--machinereadable"});
  for (const std::string& line :
       {"name=\"" + vm.options().job_vm_name + "\"", std::string("cpus=2"),
        std::string("memory=256"), std::string("VMState=\"poweroff\""),
        "nicbandwidthgroup1=\"" + vm.options().job_vm_name + "_net\""}) {
    // The newline is part of the search, so "cpus=2" does not match a line such as "cpus=20".
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << " in\n" << info;
  }
  EXPECT_NE(info.find("Hard Disk Controller"), std::string::npos) << info;
  EXPECT_NE(info.find("Floppy Controller"), std::string::npos) << info;
  EXPECT_NE(info.find(dir() + "/vm_image.vdi"), std::string::npos) << info;
  EXPECT_NE(info.find(",tcp,127.0.0.1," + std::to_string(vm.state.pf_host_port) + ",,80"),
            std::string::npos)
      << info;
  EXPECT_EQ(
      access((dir() + "/" + vm.options().job_vm_name + "/" + vm.options().job_vm_name + ".vbox")
                 .c_str(),
             F_OK),
      0)
      << "the machine folder lives in the slot";

  // The log lines, in order.
  const char* lines[] = {
      "Create VM. (keldo_0123456789abcdef, slot#3) \n",
      "Setting CPU Count for VM. (2)\n",
      "Setting Memory Size for VM. (256MB)\n",
      "Setting Chipset Options for VM.\n",
      "Setting Boot Options for VM.\n",
      "Setting Network Configuration for NAT.\n",
      "Disabling USB Support for VM.\n",
      "Disabling COM Port Support for VM.\n",
      "Disabling LPT Port Support for VM.\n",
      "Disabling Audio Support for VM.\n",
      "Disabling Clipboard Support for VM.\n",
      "Disabling Drag and Drop Support for VM.\n",
      "Adding storage controller to VM.\n",
      "Adding virtual disk drive to VM. (vm_image.vdi)\n",
      "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
      "Adding virtual floppy disk drive to VM.\n",
      "Enabling network access for VM.\n",
  };
  size_t pos = 0;
  for (const char* line : lines) {
    // The "): " in front ties the text to the start of a log message, right after the number in
    // parentheses. The search begins at the previous match, so a line that is logged too early
    // counts as missing. When a line is not found the position stays, and the lines after it are
    // still checked.
    size_t found = err.find(std::string("): ") + line, pos);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << line << err;
    if (found != std::string::npos) pos = found;
  }
  std::string forwarding =
      "forwarding host port " + std::to_string(vm.state.pf_host_port) + " to guest port 80\n";
  // Searched from the last matched line on: the forwarding message must come after the network has
  // been enabled.
  EXPECT_NE(err.find(forwarding, pos), std::string::npos) << err;
}

// When acceleration is ruled out, the guest type decides: a 32-bit guest is created with
// `--hwvirtex off`, while a 64-bit guest can't run that way and creation ends with -178. The rows
// go through the reasons for ruling it out and the cases in which it stays on.
TEST_F(CreateVmTest, HardwareAccelerationDecision) {
  if (!require_vboxsim()) return;
  struct Row {
    const char* what;
    const char* features;
    const char* client;  // major.minor.release
    // Counts only for clients that report failures. With 7.2.17 it turns acceleration off; with
    // 7.0.0 and two CPUs it is set as well and is ignored. For such an older client a single CPU
    // is the sign of the fallback, so 7.2.15 with one CPU loses acceleration and 7.2.16 with one
    // CPU keeps it.
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    int result;
    // True only where the switch-off command is sent. It is false in the -178 rows too, since
    // creation ends before that command.
    bool hwvirtex_off;
    std::vector<std::string> logged;
    // Defaulted so that the client rows can leave it out; the last two rows set it.
    bool standalone = false;
  } rows[] = {
      {"svm counts as the extensions", "fpu svm", "7.5.0", false, "1", "Linux26", 0, false, {}},
      {"hypervisor, 32-bit guest", "vmx hypervisor", "7.5.0", false, "2", "Linux26", 0, true,
       {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n",
        "Disabling hardware acceleration support for virtualization.\n"}},
      {"no extensions, 64-bit guest", "fpu sse2", "7.5.0", false, "2", "Linux26_64", -178, false,
       {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n",
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n"}},
      {"earlier failure reported by a new client", "vmx", "7.2.17", true, "2", "Linux26", 0,
       true,
       {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
        "acceleration support.\n",
        "Disabling hardware acceleration support for virtualization.\n"}},
      {"client 7.2.16 reports failures too", "vmx", "7.2.16", false, "1", "Linux26", 0, false,
       {}},
      {"old client, one CPU, 32-bit guest", "vmx", "7.2.15", false, "1", "Linux26", 0, true,
       {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n",
        "NOTE: Upgrading to KELDO 7.2.16 or better may re-enable hardware acceleration.\n",
        "Disabling hardware acceleration support for virtualization.\n"}},
      {"old client, one CPU, 64-bit guest", "vmx", "6.9.0", false, "1", "Ubuntu_64", -178, false,
       {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n",
        "NOTE: Upgrading to KELDO 7.2.16 or better may re-enable hardware acceleration.\n",
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n"}},
      {"old client, two CPUs", "vmx", "7.0.0", true, "2", "Linux26", 0, false, {}},
      // Standalone, no client is too old: the lines say what is unknown instead.
      {"standalone, 64-bit guest", "", "0.0.0", false, "1", "Linux26_64", -178, false,
       {"Standalone run: without the client's init data the processor's features are not "
        "known. Disabling VirtualBox hardware acceleration support.\n",
        "ERROR: Standalone run: the 64-bit guest type Linux26_64 needs hardware acceleration, "
        "which a run without the client's init data leaves off.\n"},
       true},
      {"standalone, 32-bit guest", "", "0.0.0", false, "1", "Linux26", 0, true,
       {"Standalone run: without the client's init data the processor's features are not "
        "known. Disabling VirtualBox hardware acceleration support.\n",
        "Disabling hardware acceleration support for virtualization.\n"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    // Splits the version text into its three numbers: "7.2.16" gives 7, 2 and 16. The zeros stay
    // in place for a part that can't be read.
    int major = 0, minor = 0, release = 0;
    sscanf(row.client, "%d.%d.%d", &major, &minor, &release);
    VBOX_VM vm;
    configure("version", "7.0.14r161095");
    ASSERT_EQ(vm.initialize(), 0);
    // The client's version decides as the start-up decides it.
    APP_INIT_DATA aid;
    aid.major_version = major;
    aid.minor_version = minor;
    aid.release = release;
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      // Calls the real version check rather than storing a fixed answer in the row, so the rows
      // for 7.2.15 and 7.2.16 also test where its boundary lies.
      job.client_reports_acceleration_failures = client_reports_acceleration_failures(aid);
      job.vm_extensions_disabled = row.extensions_disabled;
      job.processor_features = row.features;
      job.standalone = row.standalone;
      job.job_vm_name = "keldo_accel";
      job.os_name = row.os;
      job.vm_cpus = row.cpus;
      job.memory_size_mb = "128";
      job.disk_image_filename = "vm_image.vdi";
    });
    mark_calls();
    testing::internal::CaptureStderr();
    int r = vm.create_vm();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, row.result) << err;

    bool hwvirtex = false, storage = false;
    for (const Argv& call : new_calls()) {
      // The size is checked before the indexing, since not every command has a fourth argument.
      // The option is found first and the whole call compared second, so a `--hwvirtex` with any
      // other value fails.
      if (call.size() > 3 && call[1] == "modifyvm" && call[3] == "--hwvirtex") {
        hwvirtex = true;
        EXPECT_EQ(call, (Argv{"-q", "modifyvm", "keldo_accel", "--hwvirtex", "off"}));
      }
      if (call.size() > 1 && (call[1] == "storagectl" || call[1] == "storageattach")) {
        storage = true;
      }
    }
    EXPECT_EQ(hwvirtex, row.hwvirtex_off);
    // Ties storage to the result both ways: a VM that is created must get storage commands, and a
    // refused one must get none.
    EXPECT_EQ(storage, row.result == 0) << "no storage after -178";

    // Counts the log lines that mention the decision. The ordered search further down finds
    // missing lines but not surplus ones; the count closes that gap, for example in the first row,
    // where no such line may appear.
    const char* accel_words[] = {"acceleration", "Acceleration", "Hypervisor."};
    int accel_lines = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      for (const char* w : accel_words) {
        if (line.find(w) != std::string::npos) {
          ++accel_lines;
          // One line may contain several of the words, as "Running under Hypervisor. ...
          // acceleration support." does. Leaving the loop at the first hit counts it once.
          break;
        }
      }
    }
    EXPECT_EQ(accel_lines, static_cast<int>(row.logged.size())) << err;
    size_t pos = 0;
    for (const std::string& line : row.logged) {
      size_t found = err.find("): " + line, pos);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << line << err;
      if (found != std::string::npos) pos = found;
    }
  }
}

TEST_F(CreateVmTest, FailingDeviceSwitchDoesNotStopCreation) {
  if (!require_vboxsim()) return;
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  // Two faults at once, one for a device switch and one for the description. Neither is a step the
  // VM depends on, so the result must still be 0 and no "Error in" line may be logged.
  set_faults("modifyvm usb code 0x80004005 always\nmodifyvm description code 0x80004005 always\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_vm(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Error in"), std::string::npos) << "not logged:\n" << err;
}

// A failure in the memory step ends creation: the status code becomes the return value, the log
// shows it with its name, and no later command is sent.
TEST_F(CreateVmTest, StoppingCommandEndsCreationWithItsResult) {
  if (!require_vboxsim()) return;
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  // Replaces the wait between attempts with nothing. The failing command is tried repeatedly, and
  // the test would otherwise sit through the pauses.
  vm.vbm_retry_sleep = [](double) {};
  set_faults("modifyvm memory code 0x80070057 always\n");
  testing::internal::CaptureStderr();
  // The status is an unsigned 32-bit number, and create_vm() returns an int. The cast turns
  // 0x80070057 into -2147024809, the number that also stands in the log line.
  EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80070057u));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error in modifymem for VM: -2147024809 (E_INVALIDARG, 0x80070057)\n"), std::string::npos) << err;
  Calls got = new_calls();
  // Stops the test on an empty list, because back() on an empty vector is undefined.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Argv{"-q", "modifyvm", vm.options().job_vm_name, "--memory", "256"}));
  // Nine calls: the three steps before memory run once each, and the memory command is sent six
  // times, the first attempt and five repeats.
  EXPECT_EQ(got.size(), 3u + 6u) << "create, description, cpus, then six memory attempts";
}

// Attaching the adapter to the bandwidth group stops creation like adding the group does.
TEST_F(CreateVmTest, FailedThrottleGroupAttachEndsCreation) {
  if (!require_vboxsim()) return;
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  // The floppy is needed to make the check meaningful. In a plain job attaching the adapter to the
  // group is the last command anyway; with a floppy the image attach would follow, so its absence
  // shows that creation stopped.
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "vm_floppy_3.img";
  });
  vm.vbm_retry_sleep = [](double) {};
  set_faults("modifyvm nicbandwidthgroup1 code 0x80070057 always\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80070057u));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error in network throttle group (attach) for VM: -2147024809 (E_INVALIDARG, "
                     "0x80070057)\n"),
            std::string::npos)
      << err;
  Calls got = new_calls();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(show(got.back()), show(attach_bandwidth(vm.options().job_vm_name)))
      << "nothing after it";
}

// Every version profile, the tool run with USER unset and the kernel module missing (so the
// launcher has warnings to print): creation takes the current option set.
TEST_F(CreateVmTest, CurrentOptionSetOnEveryProfile) {
  if (!require_vboxsim()) return;
  // The pointer from getenv() may not be read after unsetenv(), so the text is copied first. Later
  // the pointer is only tested for null, which tells a variable that was not set from one that was
  // set but empty.
  const char* saved = getenv("USER");
  std::string user = saved ? saved : "";
  unsetenv("USER");
  for (const char* profile : {"6.1.50", "7.0.14", "7.0.20", "7.1.4", "7.2.4"}) {
    // Written before prepare(), so that the warnings already appear when the VM queries the tool.
    // A version misread because of them would show up as older options in the command list.
    vboxsim_test::write_file(home() + "/vboxsim.conf", "vboxdrv = missing\n");
    VBOX_VM vm;
    prepare(vm, profile);
    // The loop does not tear down between profiles, so home and slot are shared. The VM name and
    // the disk file carry the profile to keep the machines apart.
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      job.job_vm_name = std::string("keldo_profile_") + profile;
      job.disk_image_filename = std::string("vm_image_") + profile + ".vdi";
    });
    vboxsim_test::write_file(vm.options().disk_image_filename, "#vboxsim-guest\nidle\n");
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      job.vm_disk_controller_type = "sata";
      job.vm_disk_controller_model = "IntelAHCI";
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0) << profile;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Error in"), std::string::npos) << profile << ":\n" << err;
    const std::string n = vm.options().job_vm_name, slot = dir();
    Argv ctl = controller(n, "sata", "IntelAHCI");
    ctl.insert(ctl.end(), {"--hostiocache", "off", "--portcount", "3"});
    EXPECT_EQ(show_calls(new_calls()),
              show_calls(machine(n, slot, vm) + nat(n) +
                         devices_off(n, std::string(profile) != "6.1.50") +
                         Calls{ctl, attach_disk(n, slot, vm.options().disk_image_filename.c_str()),
                               bandwidth(n), attach_bandwidth(n)}))
        << profile;
    mark_calls();
  }
  // Puts the variable back for the tests that run later in the same process, or leaves it unset if
  // it was.
  saved ? setenv("USER", user.c_str(), 1) : unsetenv("USER");
}

// A step that the tool refuses without a status code ends creation with that failure: no VM
// is left to boot without its controller or disk.
TEST_F(CreateVmTest, FailureWithoutCodeEndsCreation) {
  if (!require_vboxsim()) return;
  struct Row {
    const char* what;
    const char* faults;
    std::function<void(VBOX_VM&)> job;
    const char* label;   // of the failing step
    const char* last;    // sub-command of the last call
  } rows[] = {
      {"an option the version lacks (usage error, exit 2)", "",
       [](VBOX_VM& vm) {
         // Set through the job function, which runs after prepare(); initialize() would otherwise
         // fill in the version again.
         vm.state.vbox_version = "";  // a version that could not be read takes the legacy option
         edit_job(vm, [&](VM_JOB_OPTIONS& job) {
           job.vm_disk_controller_type = "sata";
           job.vm_disk_controller_model = "IntelAHCI";
         });
       },
       "add storage controller (fixed disk)", "storagectl"},
      {"a controller the VM lacks (argument error, exit 1)", "storagectl empty always\n",
       [](VBOX_VM&) {}, "storage attach (fixed disk)", "storageattach"},
  };
  for (const Row& r : rows) {
    // Clears the simulator's settings, so that each row starts from its defaults.
    vboxsim_test::write_file(home() + "/vboxsim.conf", "");
    VBOX_VM vm;
    prepare(vm, "7.1.4");
    vm.vbm_retry_sleep = [](double) {};
    r.job(vm);
    // Set after prepare(), so that the faults apply to creation and not to the start-up queries.
    set_faults(r.faults);
    testing::internal::CaptureStderr();
    // The constant is the -1001 in the log line below. It is what create_vm() returns when the
    // tool fails without giving a status that could be passed on.
    EXPECT_EQ(vm.create_vm(), VBM_FAILED_WITHOUT_CODE) << r.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Error in ") + r.label + " for VM: -1001 (the tool failed without a status code)\n"), std::string::npos)
        << r.what << ":\n" << err;
    Calls got = new_calls();
    ASSERT_FALSE(got.empty()) << r.what;
    EXPECT_EQ(got.back()[1], r.last) << r.what << ": nothing after the failing step";
    for (const Argv& call : got) {
      // The bandwidth group comes after the storage steps, so a bandwidthctl call would mean that
      // creation had carried on past the failure.
      EXPECT_NE(call[1], "bandwidthctl") << r.what;
    }
    // The faults are cleared before the cleanup command so that they can't affect it. The machine
    // has to go because the next row creates one with the same name in the same home.
    set_faults("");
    vboxmanage({"-q", "unregistervm", vm.options().job_vm_name, "--delete"});
  }
}

// A host without the Guest Additions ISO: a job that attaches it is refused before anything
// is created.
TEST_F(CreateVmTest, IsoJobWithoutGuestAdditionsCreatesNothing) {
  if (!require_vboxsim()) return;
  // Before prepare(), since the path of the ISO is found during initialize().
  configure("additions", "none");
  VBOX_VM vm;
  testing::internal::CaptureStderr();
  prepare(vm, "7.1.4");
  testing::internal::GetCapturedStderr();
  // Makes sure that the host really lacks the ISO; without this the refusal below could have
  // another cause.
  ASSERT_EQ(vm.state.guest_additions_iso, "");
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.enable_isocontextualization = true;
    job.iso_image_filename = "vm_isocontext.iso";
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_vm(), -163);
  std::string err = testing::internal::GetCapturedStderr();
  // Not even createvm was sent, so nothing has to be removed after the refusal.
  EXPECT_TRUE(new_calls().empty());
  EXPECT_NE(err.find(" ERROR: This job attaches the Guest Additions ISO image "
                     "(VBoxGuestAdditions.iso), but VirtualBox reports none.\n"),
            std::string::npos)
      << err;

  // Jobs without the ISO are created as anywhere else.
  VBOX_VM plain;
  testing::internal::CaptureStderr();
  prepare(plain, "7.1.4");
  EXPECT_EQ(plain.create_vm(), 0);
  testing::internal::GetCapturedStderr();
}

// The image path lies in a folder that does not exist. Creation must end with -105, log the
// system's reason and then the failed step, and not mistake the error for a full disk.
TEST_F(CreateVmTest, FloppyImageThatCannotBeCreated) {
  if (!require_vboxsim()) return;
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.enable_floppyio = true;
    job.floppy_image_filename = "no/such/dir/vm_floppy.img";
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm.create_vm(), -105);
  std::string err = testing::internal::GetCapturedStderr();
  // In this regex syntax a dot does not match a newline, so the second message must stand on the
  // line right after the first. The digits in parentheses are the log prefix, which varies from
  // run to run.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\(\d+\): ERROR: could not write 'no/such/dir/vm_floppy.img': No such )"
                      R"(file or directory\n.*\(\d+\): Creating virtual floppy image failed\.\n)")))
      << err;
  EXPECT_FALSE(vm.state.host_conditions.disk_full) << "a missing folder is not a full disk";
}

// Values from the client and the job file reach VirtualBox byte for byte, and nothing runs.
TEST_F(CreateVmTest, HostileValuesReachTheToolUnchanged) {
  if (!require_vboxsim()) return;
  // Combines quotes, spaces, both forms of command substitution, a semicolon, a newline and a
  // two-byte UTF-8 character. Each touch names a different file, so a file that appears tells
  // which form was run. There is no slash in it, so the text can also serve as the name of one
  // folder.
  const std::string hostile = "a\"b 'c' $(touch pwned1) `touch pwned2`; touch pwned3\nd \xc3\xa9";
  std::string slot = dir() + "/" + hostile;
  ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
  // create_vm() takes the slot from the current folder, so moving there puts the hostile text into
  // the base folder, the disk path and the shared folder path. The image has to be written again,
  // as SetUp() left its copy in the parent folder.
  ASSERT_EQ(chdir(slot.c_str()), 0);
  vboxsim_test::write_file("vm_image.vdi", "#vboxsim-guest\nidle\n");
  mkdir("shared", 0755);
  VBOX_VM vm;
  prepare(vm, "7.0.14r161095");
  edit_job(vm, [&](VM_JOB_OPTIONS& job) {
    job.job_vm_description = hostile;
    job.enable_shared_directory = true;
    job.enable_network = true;
    job.forwarded_ports = {{8080, 80, false}};
  });
  testing::internal::CaptureStderr();
  int r = vm.create_vm();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0) << err;
  Calls got = new_calls();
  ASSERT_GE(got.size(), 2u);
  // Index 5 follows from the command's layout: -q, createvm, --name, the name, --basefolder, then
  // the folder.
  EXPECT_EQ(got[0][5], slot) << "basefolder";
  EXPECT_EQ(got[1], (Argv{"-q", "modifyvm", vm.options().job_vm_name, "--description", hostile}));
  bool medium = false, shared = false;
  for (const Argv& call : got) {
    if (call[1] == "storageattach") medium = call.back() == slot + "/vm_image.vdi";
    if (call[1] == "sharedfolder") shared = call.back() == slot + "/shared";
  }
  EXPECT_TRUE(medium);
  EXPECT_TRUE(shared);
  // Both folders are searched, because a command that had run could have left its file in the slot
  // or in the folder above it.
  for (const std::string& d : {dir(), slot}) {
    for (const char* f : {"/pwned1", "/pwned2", "/pwned3"}) {
      EXPECT_NE(access((d + f).c_str(), F_OK), 0) << d + f << ": a value ran as a command";
    }
  }
  std::string info =
      vboxmanage({"-q", "showvminfo", vm.options().job_vm_name, "--machinereadable"});
  // The machine-readable form escapes the double quote; the rest of the path is as it is.
  EXPECT_NE(info.find("touch pwned3\nd \xc3\xa9/" + vm.options().job_vm_name + "/"),
            std::string::npos)
      << info;

  // Job-file values are single arguments too, even where VirtualBox then rejects them.
  TearDown();
  SetUp();
  VBOX_VM bad;
  prepare(bad, "7.0.14r161095");
  // If this value were split at its spaces, `--memory` would become an option of its own; if it
  // went through a shell, the part after the semicolon would create a file. It must arrive as one
  // argument.
  edit_job(bad, [&](VM_JOB_OPTIONS& job) { job.vm_cpus = "2 --memory 99999; touch pwned4"; });
  bad.vbm_retry_sleep = [](double) {};
  testing::internal::CaptureStderr();
  // The result is left unchecked on purpose: the question is what was sent, not how the tool
  // judges it.
  bad.create_vm();
  testing::internal::GetCapturedStderr();
  Calls calls = new_calls();
  ASSERT_GE(calls.size(), 3u);
  // Index 2 is the cpus command, after createvm and the description. The size check above keeps
  // the access within the list.
  EXPECT_EQ(calls[2],
            (Argv{"-q", "modifyvm", bad.options().job_vm_name, "--cpus", bad.options().vm_cpus}));
  EXPECT_NE(access("pwned4", F_OK), 0);
}

}  // namespace

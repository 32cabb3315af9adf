// VM_JOB_OPTIONS: how the task's VM is to be built and run, fixed once the job file
// "vbox_job.xml" is read and the start-up has derived the names, the CPU count and what the
// client's version and the command line decide, plus the facts of the host the controller
// needs from the client's init data. The task layer fills it all (the job-file parser the VM's
// settings, the start-up the rest); the controller only reads it, and never asks the client
// itself. The start-up hands it over (`VBOX_VM::set_options`) with the host facts before
// `VBOX_VM::initialize`, which reads them, and complete once the job file is read. What the
// controller itself learns or chooses while running is in `VM_RUN_STATE`.
//
// A plain record: any thread, no locking.

#ifndef DRAVIK_VM_VM_JOB_OPTIONS_H_
#define DRAVIK_VM_VM_JOB_OPTIONS_H_

#include <string>
#include <vector>

// One host-to-guest TCP forwarding rule.
struct PORT_FORWARD {
  int host_port = 0;       // host port; 0 = choose a free one when the VM is created
  int guest_port = 0;      // guest port
  bool is_remote = false;  // true: listen on all host addresses; false: only on 127.0.0.1
};

struct VM_JOB_OPTIONS {
  // Names derived at start-up.
  std::string job_vm_name;            // "keldo_" + task-specific suffix
  std::string job_vm_description;     // description stored in the VM's settings
  std::string vm_cpus;                // decimal CPU count
  std::string disk_image_filename;    // main disk image, relative to the slot
  std::string iso_image_filename;     // ISO 9660 image (ISO contextualization)
  std::string cache_image_filename;   // cache disk image
  std::string floppy_image_filename;  // floppy image

  // From the command line, the init data and the client's version.
  bool register_only = false;  // "--register_only": create or register, then stop
  bool run_headless = true;    // start the VM without a window
  // The client tells of an acceleration failure in an earlier run (`vm_extensions_disabled`
  // of its init data); without that, a one-CPU VM runs without acceleration (create_vm).
  bool client_reports_acceleration_failures = false;
  // No client and no init data: the processor's features and the client's version are not
  // known, so a VM is built without hardware acceleration (create_vm).
  bool standalone = false;

  // Facts of the host from the client's init data.
  std::string processor_features;  // the processor's feature flags ("vmx", "svm", "hypervisor")
  // The client reports that acceleration failed in an earlier run (read only when
  // `client_reports_acceleration_failures`).
  bool vm_extensions_disabled = false;
  int slot = 0;                // the client's slot number, for the log
  std::string project_dir;     // the project's directory
  bool using_sandbox = false;  // the client runs as a service: VirtualBox's home is the
                               // project's "../virtualbox"

  // From the job file.
  std::string memory_size_mb;                      // memory in MB, as text
  std::string os_name;                             // VirtualBox guest OS type
  std::string vm_disk_controller_type = "ide";     // "ide", "sata", "scsi" or "sas"
  std::string vm_disk_controller_model = "PIIX4";  // chipset model of the disk controller
  bool enable_zolk_dataformat = false;
  bool enable_isocontextualization = false;
  bool enable_cache_disk = false;
  bool enable_network = false;
  bool network_bridged_mode = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_remotedesktop = false;
  int pf_guest_port = 0;                      // guest port of the short-form forward; 0 = none
  int pf_host_port = 0;                       // its host port as the job gives it; 0 = not given
  std::vector<PORT_FORWARD> forwarded_ports;  // the job's "port_forward" rules, expanded
  // Seconds between two state queries of the tool once the events (the VM log's state
  // lines, the VM process's end) stopped making sense; while they make sense, the longer of
  // this and the three-minute cross-check. 1 (or less) asks every poll.
  int poll_interval = 10;
};

#endif  // DRAVIK_VM_VM_JOB_OPTIONS_H_

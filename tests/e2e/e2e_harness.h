// End-to-end harness: runs clientsim + dravik + vboxsim as separate processes, each task in its
// own temporary root (job folder, slot, VirtualBox home), and reads back what the client and
// VirtualBox end with.
//
// A harness kills everything it started when it goes away, pass or fail: its own child's
// process group, every VM still running in its VirtualBox home, and any process left whose
// working directory or VirtualBox home lies inside its root.

#ifndef TESTS_E2E_E2E_HARNESS_H_
#define TESTS_E2E_E2E_HARNESS_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// A parsed JSON value (clientsim's result, vboxsim's calls log), as read by the strict reader
// in tests/common/json_reader.h.
struct JSON {
  enum TYPE { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  TYPE type = NUL;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JSON> array;
  std::map<std::string, JSON> object;

  // The member `key` of an object; a null value when absent or not an object.
  const JSON& operator[](const std::string& key) const;
  bool is_null() const { return type == NUL; }
};

// Parses `text`; false (and a null value) when it is not exactly one JSON value.
bool parse_json(const std::string& text, JSON& out);

// Where the programs are.
std::string build_dir();
std::string vboxsim_bin();

// The Windows build whose dravik.exe the client runs under Wine instead of the Linux dravik
// (DRAVIK_E2E_WINDOWS_BUILD, e.g. build-windows), with vboxsim's Windows stand-ins of that
// build as its VirtualBox; "" for the Linux dravik.
std::string windows_build_dir();

// Runs argv with the given extra environment (NAME=VALUE) and working directory, and returns
// its combined output. Kills it after `timeout` seconds.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& cwd, double timeout, int* exit_code = nullptr);

class TASK {
 public:
  // Creates a fresh root under the system's temporary directory; `label` names it.
  explicit TASK(const std::string& label);
  ~TASK();
  TASK(const TASK&) = delete;
  TASK& operator=(const TASK&) = delete;

  std::filesystem::path root;
  std::filesystem::path job;   // the job folder handed to clientsim
  std::filesystem::path slot;  // the task's slot
  std::filesystem::path home;  // VirtualBox's home (VBOX_USER_HOME)

  // Writes a job folder: "vbox_job.xml" with `tags` inside the root element (or `job_xml`
  // whole when it starts with '<'), and the guest script as the disk image "vm_image.vdi".
  void write_job(const std::string& tags, const std::string& guest_script);
  // Copies an example folder as the job.
  void use_example(const std::string& name);
  // Puts the disk image into the slot ahead of clientsim, dated at the epoch: the wrapper then
  // seeds its random generator with 0 and the first checkpoint offset is known in advance.
  void preplace_image_dated_at_epoch();
  // vboxsim's fault rules.
  void write_faults(const std::string& rules);

  // Runs clientsim on the job until it ends, at most `hard_timeout` seconds. `script` becomes
  // the --script file when not empty; `args` are more clientsim options (wrapper arguments after
  // "--"). `during` is called about five times a second while clientsim runs, with the seconds
  // since its start. Returns clientsim's exit code (-1 when it had to be killed).
  int run_client(const std::string& script, const std::vector<std::string>& args,
                 double hard_timeout, const std::function<void(double)>& during = nullptr);
  // Runs dravik itself in the slot without a client (no init data), at most `hard_timeout`.
  int run_standalone(const std::vector<std::string>& args, double hard_timeout);

  // More environment (NAME=VALUE, replacing what the test runs with) for run_client.
  std::vector<std::string> extra_env;

  // clientsim's --json result of the last run_client.
  JSON result;

  // VBoxManage on this task's VirtualBox home.
  std::string vbm(const std::vector<std::string>& args, int* exit_code = nullptr);
  // `showvminfo --machinereadable` as key/value pairs (quotes removed); empty when unknown.
  std::map<std::string, std::string> vm_info(const std::string& vm);
  // Names of the registered VMs.
  std::vector<std::string> registered_vms();
  // Every VBoxManage call so far, each as its argument vector (from vboxsim's calls log).
  std::vector<std::vector<std::string>> calls();
  // Index of the first call at or after `from` that contains every one of `words` as an
  // argument, or -1.
  static int find_call(const std::vector<std::vector<std::string>>& calls,
                       const std::vector<std::string>& words, int from = 0);

  // A slot file's content ("" when missing).
  std::string slot_file(const std::string& name) const;
  std::string task_log() const { return slot_file("stderr.txt"); }

 private:
  void kill_leftovers();
  pid_t child_ = 0;
};

// The checkpoint interval offset a wrapper draws when its seed is 0.
int epoch_checkpoint_offset();

// A guest script that computes for `seconds`, appending its progress to "shared/progress" every
// second of work, then writes `status` into "shared/done" and idles.
std::string work_then_done(int seconds, int status = 0);

// The progress values the guest wrote into the slot's "shared/progress", in order.
std::vector<double> progress_values(const TASK& t);

bool contains(const std::string& text, const std::string& what);

// The whole file at `path`; "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Fetches http://127.0.0.1:PORT/ and returns the response (status line and body), "" on failure.
std::string http_get(int port, double timeout);

}  // namespace e2e

#endif  // TESTS_E2E_E2E_HARNESS_H_

/*
 * Carries out the commands that act on an existing slot: showing its status, passing a request to
 * a running clientsim, removing leftover VMs, printing logs and writing the HTML report. Each verb
 * first checks the directory and makes its path absolute; those that deal with VMs then load the
 * run info, which tells them the VBoxManage program, the VirtualBox home and the VM's name. The
 * control request also serves as the test for a live run: if it is answered, status shows the
 * reply and cleaning refuses to start. Otherwise status falls back on the result and finish files
 * in the slot.
 */
#include "standins/clientsim/verbs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "standins/clientsim/child_process.h"
#include "standins/clientsim/control.h"
#include "standins/clientsim/display.h"
#include "standins/clientsim/host_tools.h"
#include "standins/clientsim/json.h"
#include "standins/clientsim/slot.h"
#include "standins/clientsim/slot_files.h"
#include "standins/clientsim/task_log.h"
#include "standins/clientsim/timeline.h"

extern char** environ;

namespace {

// Limit given to run_command for each single VBoxManage call. Cleaning one running VM takes at
// least three calls, so a verb can wait several times this long.
constexpr double kVBoxTimeout = 20;

std::string slot_path(const std::string& slot, const char* name) { return slot + "/" + name; }

nlohmann::json read_json_file(const std::string& path) {
  std::string text;
  // An unreadable file gives null, and malformed JSON gives a discarded value instead of an
  // exception. Neither is an object, so the callers' is_object() test covers both.
  if (!read_small_file(path, text, 16 << 20)) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
}

std::string text_of(const nlohmann::json& j, const char* key) {
  // The contains() test must come before the lookup, because operator[] on a const object requires
  // the key to exist. A missing key or another type gives an empty string.
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// A missing key and a real 0 look the same here; callers that must tell them apart test the key
// themselves, as status does for fraction_done.
double number_of(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0;
}

// A slot is a directory that "clientsim run" prepared: it holds the run info (written before
// the first start) or, from a run that could not write it, the task's init data. The verbs
// refuse anything else before they touch it, so they never leave files in a wrong directory.
bool is_slot(const std::string& slot) {
  struct stat st;
  if (stat(slot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "clientsim: %s is not a slot directory\n", slot.c_str());
    return false;
  }
  if (stat(slot_path(slot, kRunInfoFile).c_str(), &st) != 0 &&
      stat(slot_path(slot, "init_data.xml").c_str(), &st) != 0) {
    std::fprintf(stderr,
                 "clientsim: %s is not a slot directory (no %s or init_data.xml in it; "
                 "clientsim run makes slots)\n",
                 slot.c_str(), kRunInfoFile);
    return false;
  }
  return true;
}

std::vector<std::string> vbox_environment(const RUN_INFO& info) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    // The inherited setting is dropped only when the run has a home of its own to put in its
    // place, so the child never gets that home next to an older value. With no home recorded, the
    // caller's environment passes through unchanged.
    if (kv.rfind("VBOX_USER_HOME=", 0) == 0 && !info.vbox_home.empty()) continue;
    env.push_back(kv);
  }
  if (!info.vbox_home.empty()) env.push_back("VBOX_USER_HOME=" + info.vbox_home);
  return env;
}

std::string vbm(const RUN_INFO& info, const std::string& slot, std::vector<std::string> args,
                int& code) {
  // -q keeps VirtualBox's banner out of the output, which the callers parse or print.
  args.insert(args.begin(), {"VBoxManage", "-q"});
  return run_command(info.vboxmanage, args, slot, vbox_environment(info), kVBoxTimeout, code);
}

// Returns an empty string when VBoxManage fails; the callers show that as an unknown state or
// leave it out.
std::string vm_state(const RUN_INFO& info, const std::string& slot, const std::string& vm) {
  int code = -1;
  std::string out = vbm(info, slot, {"showvminfo", vm, "--machinereadable"}, code);
  return code == 0 ? parse_vm_state(out) : "";
}

// The VMs of the slot's task in its home: the task's VM, and in a home of its own every VM.
std::vector<std::string> task_vms(const RUN_INFO& info, const std::string& slot, bool& listed) {
  // A home that is not there holds no VM; asking would create it.
  struct stat st;
  // Only ENOENT counts as an empty home. After any other stat error VBoxManage is still asked, so
  // that a real problem shows up as a failed listing.
  if (!info.vbox_home.empty() && stat(info.vbox_home.c_str(), &st) != 0 && errno == ENOENT) {
    listed = true;
    return {};
  }
  int code = -1;
  std::string out = vbm(info, slot, {"list", "vms"}, code);
  // listed separates "no VMs" from "could not ask". Callers must look at it before the vector,
  // which can be empty in both cases.
  listed = code == 0;
  std::vector<std::string> vms;
  for (const auto& name : parse_vm_list(out)) {
    // In a shared home only the exact VM name matches. verb_clean deletes whatever is returned
    // here, so a looser match would remove VMs that belong to others.
    if (info.private_home || name == info.vm_name) vms.push_back(name);
  }
  return vms;
}

}  // namespace

// The keys written here are the ones read_run_info() looks up, so the two functions have to change
// together.
int write_run_info(const std::string& slot, const RUN_INFO& info) {
  JSON_DOCUMENT j;
  j["job_dir"] = info.job_dir;
  j["vboxmanage"] = info.vboxmanage;
  j["vbox_home"] = info.vbox_home;
  j["private_home"] = info.private_home;
  j["vm_name"] = info.vm_name;
  std::string path = slot_path(slot, kRunInfoFile);
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return -1;
  std::string text = json_text(j);
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // fclose() comes first in the condition so that the file is closed even after a failed write; it
  // also reports errors that show only when the buffer is flushed.
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

RUN_INFO read_run_info(const std::string& slot) {
  RUN_INFO info;
  nlohmann::json j = read_json_file(slot_path(slot, kRunInfoFile));
  if (j.is_object()) {
    info.job_dir = text_of(j, "job_dir");
    info.vboxmanage = text_of(j, "vboxmanage");
    info.vbox_home = text_of(j, "vbox_home");
    // Anything but a JSON true counts as false, which limits the VM list to the named VM.
    info.private_home = j.contains("private_home") && j["private_home"].is_boolean() &&
                        j["private_home"].get<bool>();
    info.vm_name = text_of(j, "vm_name");
    return info;
  }
  // Without usable run info the simulated VBoxManage beside the program's own directory is
  // assumed, if it is executable, together with a home inside the slot.
  std::string sim = absolute_path(executable_dir() + "/../vboxsim/bin/VBoxManage");
  if (access(sim.c_str(), X_OK) == 0) info.vboxmanage = sim;
  info.vbox_home = slot + "/vbox_home";
  return info;
}

int verb_status(const std::string& slot_arg) {
  if (!is_slot(slot_arg)) return 1;
  std::string slot = absolute_path(slot_arg);
  RUN_INFO info = read_run_info(slot);
  std::string reply, error;
  std::string out = "slot " + slot + "\n";
  // An answer means that a clientsim is running this task, and its live figures are used; the
  // files in the slot are read only when no answer comes.
  if (control_request(slot, "status", reply, error) == 0) {
    nlohmann::json s = nlohmann::json::parse(reply, nullptr, false);
    if (!s.is_object()) {
      std::fprintf(stderr, "clientsim: unexpected answer from the running clientsim: %s\n",
                   reply.c_str());
      return 1;
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "task: running for %s (clientsim pid %d)\n",
                  format_clock(number_of(s, "elapsed")).c_str(),
                  static_cast<int>(number_of(s, "pid")));
    out += buf;
    // A numeric wrapper_pid means the wrapper is up. Otherwise a pending restart is shown in whole
    // seconds, rounded by adding 0.5 before the cast: 4.6 becomes 5.
    std::string wrapper =
        s.contains("wrapper_pid") && s["wrapper_pid"].is_number()
            ? "running (pid " + std::to_string(s["wrapper_pid"].get<int>()) + ")"
            : "not running" +
                  (s.contains("restart_in") && s["restart_in"].is_number()
                       ? ", restarting in " +
                             std::to_string(static_cast<int>(s["restart_in"].get<double>() + 0.5)) +
                             " s"
                       : std::string());
    out += "wrapper: " + wrapper + "\n";
    std::string vm = text_of(s, "vm_state");
    out += "VM: " + text_of(s, "vm_name") + (vm.empty() ? "" : " (" + vm + ")") +
           (s.value("suspended", false) ? ", suspended by the client" : "") + "\n";
    // Tested here because number_of() would turn a missing fraction into a misleading 0.0%.
    if (s.contains("fraction_done") && s["fraction_done"].is_number()) {
      std::snprintf(buf, sizeof buf, "progress: %.1f%% done, cpu %.1f s, checkpoint cpu %.1f s\n",
                    number_of(s, "fraction_done") * 100, number_of(s, "cpu_time"),
                    number_of(s, "checkpoint_cpu_time"));
      out += buf;
    } else {
      out += "progress: no status report yet\n";
    }
    out += "restarts: " + std::to_string(static_cast<int>(number_of(s, "restarts"))) + "\n";
  } else {
    nlohmann::json r = read_json_file(slot_path(slot, kResultFile));
    if (r.is_object()) {
      std::string outcome = text_of(r, "outcome");
      // r is not const, so looking up a missing "status" adds a null and the number test fails
      // cleanly. The outcome word is then printed as it stands, as is any word not listed here.
      std::string how = outcome == "finished" && r["status"].is_number()
                            ? "finished with status " + std::to_string(r["status"].get<int>())
                        : outcome == "gave_up"     ? "gave up"
                        : outcome == "timed_out"   ? "stopped at the time limit"
                        : outcome == "interrupted" ? "interrupted"
                                                   : outcome;
      out += "task: not running; the last run " + how + " after " +
             format_clock(number_of(r, "elapsed")) + "\n";
      char buf[160];
      std::snprintf(buf, sizeof buf, "progress: %.1f%% done, cpu %.1f s\n",
                    number_of(r, "fraction_done") * 100, number_of(r, "cpu_time"));
      out += buf;
      out += "restarts: " + std::to_string(static_cast<int>(number_of(r, "restarts"))) + "\n";
    } else {
      out += "task: not running, and no run of clientsim has ended here\n";
    }
    // Looked for whether or not a result file exists, since the task writes this one itself and
    // clientsim does not.
    FINISH_INFO fin;
    if (read_finish_file(slot_path(slot, "keldo_finish_called"), fin) == 0) {
      out += "finish file: status " + std::to_string(fin.status) +
             (fin.message.empty() ? "" : ": " + fin.message) + "\n";
    }
  }
  std::string checkpoint;
  if (read_small_file(slot_path(slot, "vbox_checkpoint.txt"), checkpoint)) {
    double el = 0, cpu = 0;
    // Both numbers must parse and the cpu time must be positive, so a file holding "0 0" is
    // reported as no checkpoint yet.
    if (std::sscanf(checkpoint.c_str(), "%lf %lf", &el, &cpu) == 2 && cpu > 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "last checkpoint: at %.1f s of run time, cpu %.1f s\n", el,
                    cpu);
      out += buf;
    } else {
      out += "last checkpoint: none yet\n";
    }
  }
  if (!info.vboxmanage.empty()) {
    bool listed = false;
    std::vector<std::string> vms = task_vms(info, slot, listed);
    if (!listed) {
      out += "registered VMs: VirtualBox could not be asked\n";
    } else if (vms.empty()) {
      out += "registered VMs: none\n";
    } else {
      out += "registered VMs:";
      for (const auto& v : vms) {
        // Each VM costs a further VBoxManage call; a state that cannot be had is left out, and the
        // name is still shown.
        std::string st = vm_state(info, slot, v);
        out += " " + v + (st.empty() ? "" : " (" + st + ")");
      }
      out += "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int verb_request(const std::string& slot_arg, const std::string& request) {
  if (!is_slot(slot_arg)) return 1;
  std::string slot = absolute_path(slot_arg);
  std::string reply, error;
  if (control_request(slot, request, reply, error) != 0) {
    std::fprintf(stderr, "clientsim: %s\n", error.c_str());
    return 1;
  }
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  // The reply's first word is the verdict and the rest is the message: "ok paused" prints "paused"
  // on stdout and returns 0, while a reply with another beginning goes to stderr and returns 1. A
  // reply of one word prints an empty message.
  bool ok = reply.rfind("ok", 0) == 0;
  std::fprintf(
      ok ? stdout : stderr, "clientsim: %s\n",
      reply.substr(reply.find(' ') == std::string::npos ? reply.size() : reply.find(' ') + 1)
          .c_str());
  return ok ? 0 : 1;
}

int verb_clean(const std::string& slot_arg) {
  if (!is_slot(slot_arg)) return 1;
  std::string slot = absolute_path(slot_arg);
  std::string reply, error;
  // This check must come before any VM is touched, because a live clientsim still has its wrapper
  // working with them.
  if (control_request(slot, "status", reply, error) == 0) {
    std::fprintf(stderr,
                 "clientsim: a clientsim is still running the task in %s; stop it first "
                 "(clientsim quit %s)\n",
                 slot.c_str(), slot_arg.c_str());
    return 1;
  }
  RUN_INFO info = read_run_info(slot);
  if (info.vboxmanage.empty()) {
    std::fprintf(stderr, "clientsim: no VBoxManage to ask for the task's VMs\n");
    return 1;
  }
  bool listed = false;
  std::vector<std::string> vms = task_vms(info, slot, listed);
  // A failed listing must not pass for an empty one, or the user would be told that there is
  // nothing to clean.
  if (!listed) {
    std::fprintf(stderr, "clientsim: VirtualBox could not list the VMs of %s\n",
                 info.vbox_home.empty() ? "its home" : info.vbox_home.c_str());
    return 1;
  }
  if (vms.empty()) {
    std::printf("clientsim: nothing to clean: no VM of the task is registered\n");
    return 0;
  }
  // A failure with one VM is remembered here while the loop goes on, so the others are still
  // removed.
  int rc = 0;
  for (const auto& vm : vms) {
    std::string state = vm_state(info, slot, vm);
    int code = -1;
    // VirtualBox does not unregister a VM that is in use, so these states need a power-off first.
    // Any other state, including an unknown one, goes straight to the removal.
    if (state == "running" || state == "paused" || state == "stuck" || state == "gurumeditation" ||
        state == "starting" || state == "restoring" || state == "saving") {
      std::string out = vbm(info, slot, {"controlvm", vm, "poweroff"}, code);
      if (code != 0) {
        // The state is asked for again because the VM may have changed between the first query and
        // the failed command.
        std::string after = vm_state(info, slot, vm);
        std::fprintf(stderr, "clientsim: could not power off %s (it was %s, now %s): %s",
                     vm.c_str(), state.c_str(), after.empty() ? "unknown" : after.c_str(),
                     out.empty() ? "no answer from VBoxManage\n" : out.c_str());
        rc = 1;
        continue;
      }
      std::printf("clientsim: powered off %s (it was %s)\n", vm.c_str(), state.c_str());
    }
    // With --delete the VM's files go as well as its registration, so this step cannot be undone.
    std::string out = vbm(info, slot, {"unregistervm", vm, "--delete"}, code);
    if (code == 0) {
      std::printf("clientsim: removed %s (unregistered, its files deleted)\n", vm.c_str());
    } else {
      std::fprintf(stderr, "clientsim: could not remove %s: %s", vm.c_str(), out.c_str());
      rc = 1;
    }
  }
  return rc;
}

bool guest_log_text(const std::string& line, std::string& text) {
  static const std::string mark = "Guest Log: ";
  size_t p = line.find(mark);
  // "VMMDev:" has to stand before the mark: "VMMDev: Guest Log: hello" gives "hello". If it is
  // absent, find() returns npos, which is greater than p, so the line is refused and text stays
  // untouched.
  if (p == std::string::npos || line.find("VMMDev:") > p) return false;
  text = line.substr(p + mark.size());
  return true;
}

int verb_logs(const std::string& slot_arg, bool follow) {
  if (!is_slot(slot_arg)) return 1;
  std::string slot = absolute_path(slot_arg);
  RUN_INFO info = read_run_info(slot);
  TASK_LOG_TAIL task(slot + "/stderr.txt");
  // The VM's live log is in its machine folder; the wrapper copies it into the slot at the end.
  std::vector<std::string> vm_logs;
  // The order matters: the loop below takes the first path that exists, so the live log is
  // preferred to the copy in the slot.
  if (!info.vm_name.empty()) vm_logs.push_back(slot + "/" + info.vm_name + "/Logs/VBox.log");
  vm_logs.push_back(slot + "/VBox.log");
  std::string vm_log_path;
  std::unique_ptr<TASK_LOG_TAIL> vm_log;
  std::string reply, error;
  // Remembered so that following can stop when this run does. If no run is going on at the start,
  // following continues until the program is interrupted.
  bool was_running = control_request(slot, "status", reply, error) == 0;
  struct stat st;
  // Only a single reading treats a missing log as an error; when following, the loop waits for it
  // to appear.
  if (!follow && stat((slot + "/stderr.txt").c_str(), &st) != 0) {
    std::fprintf(stderr, "clientsim: %s has no task log (stderr.txt) yet\n", slot.c_str());
    return 1;
  }
  int idle_checks = 0;
  while (true) {
    std::vector<std::string> lines;
    // Without follow there is just one pass, so a call may take up to 16 MiB instead of the
    // default 64 KiB.
    task.poll(lines, 1 << 24);
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
    for (const auto& p : vm_logs) {
      if (stat(p.c_str(), &st) != 0) continue;
      // The tail is kept as long as the path stays the same, because it holds the read position; a
      // new one on each pass would print the whole log again.
      if (p != vm_log_path) {
        vm_log_path = p;
        vm_log = std::make_unique<TASK_LOG_TAIL>(p);
      }
      break;
    }
    if (vm_log) {
      std::vector<std::string> vlines;
      vm_log->poll(vlines, 1 << 24);
      std::string text;
      for (const auto& l : vlines) {
        if (guest_log_text(l, text)) std::printf("guest: %s\n", text.c_str());
      }
    }
    // Output to a pipe is buffered in blocks, so without the flush a reader would not see lines as
    // they arrive.
    std::fflush(stdout);
    if (!follow) return 0;
    // Following ends with the run that was going on when it began (after a last read).
    if (was_running && ++idle_checks % 4 == 0 &&
        control_request(slot, "status", reply, error, 2) != 0) {
      // The run is asked about on every fourth pass, roughly once a second with the sleep below.
      // Clearing follow lets the next pass print the last lines and then return.
      was_running = false;
      follow = false;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int verb_report(const std::string& slot_arg, const std::string& out_arg) {
  if (!is_slot(slot_arg)) return 1;
  std::string slot = absolute_path(slot_arg);
  std::string text;
  // The timeline is required, but the result file read below is not: a run that is still going or
  // was cut short has none, and the page is then drawn with a null result.
  if (!read_small_file(slot_path(slot, kTimelineFile), text, 64 << 20)) {
    std::fprintf(stderr, "clientsim: %s has no timeline (%s): no clientsim run was here\n",
                 slot.c_str(), kTimelineFile);
    return 1;
  }
  nlohmann::json result = read_json_file(slot_path(slot, kResultFile));
  std::string out = out_arg.empty() ? slot + "/clientsim_report.html" : out_arg;
  std::string html = render_report_html(parse_timeline(text), result, "clientsim report: " + slot);
  FILE* f = std::fopen(out.c_str(), "we");
  bool ok = f && std::fputs(html.c_str(), f) >= 0;
  // The order of the tests keeps fclose() from getting a null pointer, yet still closes the file
  // when the write failed.
  if (!f || std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "clientsim: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  // The path is made absolute after the file is written, since absolute_path() resolves only what
  // exists. It is printed alone so that a script can use the line directly.
  std::printf("%s\n", absolute_path(out).c_str());
  return 0;
}

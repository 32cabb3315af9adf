/*
 * Checks the decisions made before and around a VM run: what the command line asks for, when
 * checkpoints are offset, which VirtualBox versions are excluded, what a failed start means for
 * the task, how preferences become throttles, and how the main loop is paced. Nearly every test
 * walks a table of literal inputs and expected results, calling the function under test once per
 * row and putting the row's input or name in the failure message. Each row builds its own input,
 * so no state passes from one row to the next. The failure tests also need a VBOX_VM, whose log
 * excerpt and job options take part in the decision.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/task/bringup.h"
#include "dravik/task/command_line.h"
#include "dravik/task/monitor.h"
#include "dravik/task/startup.h"
#include "tests/dravik/vm/edit_job.h"

namespace {

TEST(CommandLineTest, OptionsAndTheirValues) {
  // The expected fields hold what the parser must leave behind, including for options that were
  // not given: zero for the numbers, false for the flag.
  struct Case {
    std::vector<const char*> args;  // after the program name
    double trickle, nthreads;
    int vmimage;
    bool register_only;
  };
  // Zero is accepted as an explicit value and ends up equal to leaving the option out. The image
  // number may carry a sign, and "-2" after --vmimage is taken as its value although it starts
  // with a dash. INT_MAX is the largest number that must still fit.
  const Case cases[] = {
      {{}, 0, 0, 0, false},
      {{"--trickle", "3600"}, 3600, 0, 0, false},
      {{"--nthreads", "1.5", "--vmimage", "3"}, 0, 1.5, 3, false},
      {{"--register_only"}, 0, 0, 0, true},
      {{"--trickle", "0.5"}, 0.5, 0, 0, false},
      {{"--trickle", "0", "--nthreads", "0"}, 0, 0, 0, false},
      {{"--vmimage", "0"}, 0, 0, 0, false},
      {{"--vmimage", "-2"}, 0, 0, -2, false},
      {{"--vmimage", "+4"}, 0, 0, 4, false},
      {{"--vmimage", "2147483647"}, 0, 0, INT_MAX, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"dravik"};
    // The vector holds exactly argc pointers with no null pointer after the last one, so the
    // parser has to stop by the count.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    COMMAND_LINE cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string name;
    for (const char* a : c.args) name += std::string(a) + " ";
    EXPECT_EQ(cl.asks, COMMAND_LINE::RUN) << name << cl.error;
    // Exact comparison of doubles works here because 0.5, 1.5 and the whole numbers in the table
    // have exact binary forms.
    EXPECT_EQ(cl.trickle, c.trickle) << name;
    EXPECT_EQ(cl.nthreads, c.nthreads) << name;
    EXPECT_EQ(cl.vmimage, c.vmimage) << name;
    EXPECT_EQ(cl.register_only, c.register_only) << name;
  }
}

// Every fault of the command line refuses it with the one line that names the argument; a
// period or count that is negative, NaN or infinite is a fault, never "every second".
TEST(CommandLineTest, FaultsRefuseTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // An option that takes a value swallows the next argument whatever it looks like: "--vmimage
  // --register_only" is a bad value, while a trailing "--vmimage" is a missing one. Numbers must
  // fill the whole argument, so "2x", " 3" and "3 " are refused. The range rows sit outside int
  // (-2147483649 is one below INT_MIN) or overflow a double to infinity (1e400).
  const Case cases[] = {
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"--nthreads", "2", "--bogus"}, "unknown argument '--bogus'"},
      {{"stray"}, "unknown argument 'stray'"},
      {{"--nthreads"}, "--nthreads needs a value"},
      {{"--register_only", "--trickle"}, "--trickle needs a value"},
      {{"--vmimage"}, "--vmimage needs a value"},
      {{"--vmimage", "--register_only"},
       "bad value '--register_only' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "3.7"},
       "bad value '3.7' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "../x"},
       "bad value '../x' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "3/../../x"},
       "bad value '3/../../x' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", ""},
       "bad value '' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", " 3"},
       "bad value ' 3' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "3 "},
       "bad value '3 ' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "0x10"},
       "bad value '0x10' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "99999999999"},
       "bad value '99999999999' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "-2147483649"},
       "bad value '-2147483649' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "-"},
       "bad value '-' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--vmimage", "abc"},
       "bad value 'abc' of --vmimage: must be a whole number, the N of vm_image_N.vdi"},
      {{"--nthreads", "abc"}, "bad value 'abc' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads", "2x"}, "bad value '2x' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads", ""}, "bad value '' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads", "-4"}, "bad value '-4' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads", "NaN"}, "bad value 'NaN' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--nthreads", "--register_only"},
       "bad value '--register_only' of --nthreads: must be a number of CPUs, 0 or more"},
      {{"--trickle", "abc"},
       "bad value 'abc' of --trickle: must be a number of seconds, 0 or more"},
      {{"--trickle", "-10"},
       "bad value '-10' of --trickle: must be a number of seconds, 0 or more"},
      {{"--trickle", "inf"},
       "bad value 'inf' of --trickle: must be a number of seconds, 0 or more"},
      {{"--trickle", "1e400"},
       "bad value '1e400' of --trickle: must be a number of seconds, 0 or more"},
      {{"--help", "--nthreads", "2"}, "--help comes alone, without other arguments"},
      {{"--trickle", "5", "--version"}, "--version comes alone, without other arguments"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"dravik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    COMMAND_LINE cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string name;
    for (const char* a : c.args) name += std::string(a) + " ";
    EXPECT_EQ(cl.asks, COMMAND_LINE::REFUSED) << name;
    // The full text is compared, so rewording a message in the parser means changing this table
    // too.
    EXPECT_EQ(cl.error, c.error) << name;
  }
}

// Help and version are answered only when asked alone.
TEST(CommandLineTest, HelpAndVersionOnlyAsTheSoleArgument) {
  struct Case {
    std::vector<const char*> args;
    int asks;
  };
  // "--trickle --version" is refused rather than answered, even though the version was asked for
  // last. The empty row shows that giving no arguments means an ordinary run.
  const Case cases[] = {
      {{"--help"}, COMMAND_LINE::HELP},
      {{"-h"}, COMMAND_LINE::HELP},
      {{"--version"}, COMMAND_LINE::VERSION},
      {{"--help", "--nthreads", "2"}, COMMAND_LINE::REFUSED},
      {{"--trickle", "--version"}, COMMAND_LINE::REFUSED},
      {{}, COMMAND_LINE::RUN},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"dravik"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    COMMAND_LINE cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    // The empty row needs its own label, since reading args[0] of an empty vector is undefined.
    EXPECT_EQ(cl.asks, c.asks) << (c.args.empty() ? "(none)" : c.args[0]) << " +" << c.args.size();
  }
}

TEST(CheckpointOffsetTest, AlwaysWithinTenMinutes) {
  // The draw is scaled to 0..100000 and then reduced modulo 600. For 38 of 32767 that is 38 *
  // 100000 / 32767 = 115.97, cut to 115; for 1804289383 of 2147483647 it is 84018, and 84018 % 600
  // = 18.
  struct Case {
    long long r, rand_max;
    int offset;
  } cases[] = {
      {0, 2147483647, 0},
      {2147483647, 2147483647, 400},  // 100000 % 600
      {1804289383, 2147483647, 18},   // glibc's first draw after srand(0)
      {0, 32767, 0},
      {32767, 32767, 400},
      {38, 32767, 115},  // the Windows C runtime's first draw after srand(0)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkpoint_offset_from_random(c.r, c.rand_max), c.offset) << c.r << "/" << c.rand_max;
  }
  // The table pins single values; this sweep checks the bounds over both generator ranges.
  for (long long rand_max : {2147483647LL, 32767LL}) {
    std::set<int> seen;
    // The step keeps the sweep near 100000 draws: 2147483647 / 100003 gives 21474, while 32767 /
    // 100003 gives 0 and is raised to 1, without which the loop would not end. The counter is long
    // long because the last step passes the top of a 32-bit int.
    for (long long r = 0; r <= rand_max; r += std::max(1LL, rand_max / 100003)) {
      int offset = checkpoint_offset_from_random(r, rand_max);
      // ASSERT ends the test at the first bad offset instead of reporting thousands of them.
      ASSERT_GE(offset, 0) << r;
      ASSERT_LE(offset, 599) << r;
      seen.insert(offset);
    }
    // The offsets spread over the ten minutes whatever the generator's range.
    EXPECT_GT(seen.size(), 500u) << rand_max;
  }
}

TEST(VersionCheckTest, ExcludedVersionsBySubstring) {
  struct Case {
    const char* version;
    bool excluded;
  };
  // Matching is by substring, so "4.2.60" is excluded along with "4.2.6", and a revision suffix
  // such as "r88780" does not hide a version. An empty version string is not excluded.
  const Case cases[] = {
      {"4.3.0r91033", true},   {"4.2.60", true},         {"4.2.6", true}, {"4.2.18r88780", true},
      {"4.3.12r93733", false}, {"7.0.14r161095", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded_vbox_version(c.version), c.excluded) << c.version;
  }
}

// One row of the start-failure table: the result of `run`, the log excerpt, and the decision.
struct FailureCase {
  const char* name;
  RUN_RESULT result;
  const char* excerpt;
  RUN_FAILURE_CAUSE cause;
  bool temporary;
  const char* reason;  // temporary exits
  int status;          // finishes
  bool cleanup;
  bool dump_logs;
  // These two defaults let most rows leave the job options out; a row that sets standalone has to
  // spell out register_only before it.
  bool register_only = false;
  bool standalone = false;
};

TEST(RunFailureTest, TableDecidesInOrder) {
  using CAUSE = RUN_FAILURE_CAUSE;
  // The hexadecimal literals are too large for int and therefore unsigned; the cast turns them
  // into the negative status that a step reports.
  const RUN_RESULT lock = RUN_RESULT::of_step(static_cast<int>(0x80BB0007));
  const RUN_RESULT svc_gone = RUN_RESULT::of_step(static_cast<int>(0x800706BA));
  const RUN_RESULT failed = RUN_RESULT::of_step(-1);
  const char* cleanup_reason = "VM environment needed to be cleaned up.";
  // Several rows carry two signals to fix which wins. A crashed service and a timed-out tool both
  // beat an excerpt that would name an acceleration fault on its own, and the excerpt in turn
  // beats a session lock. Rows ending the task expect cleanup except when only registering, and
  // dumped logs just for OTHER.
  const FailureCase cases[] = {
      // The task ends for good: nothing would ever come back for a VM left registered.
      {"service crashed", svc_gone, "VERR_VMX_MSR_LOCKED_OR_DISABLED", CAUSE::SERVICE_CRASHED,
       false, "", -148, true, false},
      {"environment", RUN_RESULT::needs_clean_environment(), "", CAUSE::NEEDS_CLEAN_ENVIRONMENT,
       true, cleanup_reason, 0, false, false},
      {"upgrade", RUN_RESULT::of_step(-178), "", CAUSE::GUEST_NEEDS_ACCELERATION, true,
       "Please upgrade KELDO to the latest version.", 0, false, false},
      {"standalone", RUN_RESULT::of_step(-178), "", CAUSE::GUEST_NEEDS_ACCELERATION, true,
       STANDALONE_64_BIT_REASON, 0, false, false, false, true},
      {"already running", RUN_RESULT::leftover_not_stopped(), "", CAUSE::LEFTOVER_VM_RUNNING, true,
       cleanup_reason, 0, false, false},
      {"vt-x disabled", failed, "00:00:01.0 VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
       CAUSE::ACCELERATION_DISABLED, false, "", -148, true, false},
      {"svm disabled", failed, "VERR_SVM_DISABLED\n", CAUSE::ACCELERATION_DISABLED, false, "",
       -148, true, false},
      {"no vt-x", RUN_RESULT::of_step(-7), "VERR_VMX_NO_VMX\n", CAUSE::ACCELERATION_NOT_SUPPORTED,
       false, "", -7, true, false},
      {"in use", failed, "VERR_SVM_IN_USE\n", CAUSE::ACCELERATION_IN_USE, true,
       "Forign VM Hypervisor locked hardware acceleration features.", 0, false, false},
      {"host memory", failed, "VERR_NO_MEMORY\n", CAUSE::HOST_OUT_OF_MEMORY, true,
       "VM Hypervisor was unable to allocate enough memory to start VM.", 0, false, false},
      {"session lock", lock, "", CAUSE::SESSION_LOCKED, true, cleanup_reason, 0, false, false},
      {"log wins over lock", lock, "VERR_EM_NO_MEMORY\n", CAUSE::HOST_OUT_OF_MEMORY, true,
       "VM Hypervisor was unable to allocate enough memory to start VM.", 0, false, false},
      // A hung tool is a condition of the host: the task is tried again later.
      {"tool timed out", RUN_RESULT::tool_timed_out(), "VERR_VMX_NO_VMX\n", CAUSE::TOOL_TIMED_OUT,
       true, "VM Hypervisor did not answer in a timely fashion.", 0, false, false},
      // Registering only keeps the VM and its disk.
      {"register only", RUN_RESULT::register_only(), "", CAUSE::REGISTERED_ONLY, false, "", -108,
       false, false, true},
      {"-108 otherwise", RUN_RESULT::of_step(-108), "", CAUSE::OTHER, false, "", -108, true, true},
      // A step that failed with -108 (the tool could not be started) while registering only
      // is a failure like any other, not the registration asked for.
      {"-108 of a failed step when registering only", RUN_RESULT::of_step(-108), "", CAUSE::OTHER,
       false, "", -108, true, true, true},
      {"anything else", RUN_RESULT::of_step(static_cast<int>(0x80004005)), "nothing known\n",
       CAUSE::OTHER, false, "", static_cast<int>(0x80004005), true, true},
  };
  for (const FailureCase& c : cases) {
    VBOX_VM vm;
    vm.state.vm_log_excerpt = c.excerpt;
    // The job options are handed over as a whole record, so both flags are set on a copy and then
    // given back to this row's fresh VM.
    edit_job(vm, [&](VM_JOB_OPTIONS& job) {
      job.register_only = c.register_only;
      job.standalone = c.standalone;
    });
    RUN_FAILURE f = classify_run_failure(c.result, vm);
    EXPECT_EQ(f.cause, c.cause) << c.name << ": " << run_failure_cause_text(f.cause);
    EXPECT_EQ(f.temporary, c.temporary) << c.name;
    // A temporary exit is described by its reason and a final one by its status, cleanup and log
    // dump. The columns of the other kind are fillers and stay unchecked.
    if (c.temporary) {
      EXPECT_EQ(f.reason, c.reason) << c.name;
    } else {
      EXPECT_EQ(f.status, c.status) << c.name;
      EXPECT_EQ(f.cleanup, c.cleanup) << c.name;
      EXPECT_EQ(f.dump_logs, c.dump_logs) << c.name;
    }
    // Comparing against this flag catches both directions: a cause that lost its note and one of
    // these three that gained one.
    bool without_note = c.cause == CAUSE::GUEST_NEEDS_ACCELERATION ||
                        c.cause == CAUSE::REGISTERED_ONLY || c.cause == CAUSE::OTHER;
    EXPECT_EQ(f.note.empty(), without_note) << c.name;
  }
}

TEST(RunFailureTest, HardwareAccelerationNoteNamesTheArticle) {
  VBOX_VM vm;
  vm.state.vm_log_excerpt = "VERR_VMX_MSR_VMXON_DISABLED\n";
  RUN_FAILURE f = classify_run_failure(RUN_RESULT::of_step(-1), vm);
  // rfind with position 0 tries a match at the very start alone, so a result of 0 means the note
  // begins with this text.
  EXPECT_EQ(f.note.rfind("   NOTE: KELDO has detected that your computer's processor supports "
                         "hardware acceleration for\n",
                         0),
            0u);
  EXPECT_NE(f.note.find("    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n"),
            std::string::npos);
  EXPECT_NE(f.note.find(std::string("    More information can be found here: ") +
                        HW_VIRTUALIZATION_INFO_URL + "\n"),
            std::string::npos);
  EXPECT_TRUE(f.note.ends_with("\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n")) << f.note;
}

TEST(ThrottlesTest, CpuCapAndSmallerNetworkLimit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double cpu, down, up;
    int cpu_percent, network_kb;
  };
  // A CPU limit of exactly 0 means no cap, but 0.4, which truncates to 0, is raised to 1 instead
  // of turning into "all". For the network, the smaller of the limits that are set is divided by
  // 1024: 3000 and 1500 give 1500 / 1024 = 1. A 0 result means unlimited, so 1000 bytes must
  // become 1 and not 0.
  const Case cases[] = {
      {"defaults", 100, 0, 0, 100, 0},
      {"zero cpu means all", 0, 0, 0, 100, 0},
      {"cpu truncated", 50.7, 0, 0, 50, 0},
      {"cpu at least one", 0.4, 0, 0, 1, 0},
      {"download only", 100, 2048, 0, 100, 2},
      {"upload only", 100, 0, 4096, 100, 4},
      {"smaller of both", 100, 3000, 1500, 100, 1},
      {"download smaller", 100, 1500, 3000, 100, 1},
      {"below one kilobyte stays a limit", 100, 1000, 0, 100, 1},
      {"cpu not a number is no cap", std::nan(""), 0, 0, 100, 0},
      {"cpu above 100 is capped at 100", 250, 0, 0, 100, 0},
      {"cpu infinite", kInf, 0, 0, 100, 0},
      {"cpu negative is at least one", -kInf, 0, 0, 1, 0},
      {"download not a number is not set", 100, std::nan(""), 4096, 100, 4},
      {"upload not a number is not set", 100, 2048, std::nan(""), 100, 2},
      {"both not a number", 100, std::nan(""), std::nan(""), 100, 0},
      {"infinite limit is the unlimited value", 100, kInf, 0, 100, 1024 * 1024 * 1024},
      {"huge limit is the unlimited value", 100, 1e300, 0, 100, 1024 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = c.cpu;
    prefs.max_bytes_sec_down = c.down;
    prefs.max_bytes_sec_up = c.up;
    THROTTLES t = throttles_from_prefs(prefs);
    EXPECT_EQ(t.cpu_percent, c.cpu_percent) << c.name;
    EXPECT_EQ(t.network_kb, c.network_kb) << c.name;
  }
}

TEST(PaceTest, AnIterationCountsAsOneSecondUnlessItAloneTookLonger) {
  struct Case {
    double took, sleep, step;
  };
  // Up to 60 seconds, sleep is 1 minus the time taken, so 30 gives -29, a negative value meaning
  // the loop is already late, and the step grows to the 30 seconds really spent. A negative time,
  // or one as long as 90 seconds, is not believed and falls back to a sleep and a step of one
  // second.
  const Case cases[] = {
      {0.2, 0.8, 1}, {0, 1, 1}, {-5, 1, 1}, {1, 0, 1}, {30, -29, 30}, {60, -59, 60}, {90, 1, 1},
  };
  for (const Case& c : cases) {
    PACE p = pace_iteration(c.took);
    // The tolerant comparison is needed because 1 - 0.2 in binary need not equal the literal 0.8
    // to the last bit.
    EXPECT_DOUBLE_EQ(p.sleep, c.sleep) << c.took;
    EXPECT_DOUBLE_EQ(p.elapsed_step, c.step) << c.took;
  }
}

}  // namespace

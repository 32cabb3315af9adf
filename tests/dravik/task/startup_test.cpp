// Start-up: names of the VM and media, CPU count, the random seed, and the phase itself.

#include "dravik/task/startup.h"

#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dravik/test_platform.h"

#include "dravik/task/vm_names.h"
#include "dravik/vm/vm_job_options.h"
#include "support/error_numbers.h"
#include "support/md5.h"
#include "tests/dravik/task/task_fixture.h"

namespace {

// Pins down the values a task's start depends on, first through single functions and then through
// wrapper_startup as a whole. The naming, seed and CPU tests pass plain arguments; the seed test
// also needs a directory of its own, since it creates images under relative names. The phase tests
// work in the fixture's slot: they set the client's init data, script the runner's answers and
// write the job file before the call, then read the OUTCOME, the log, the VM's options and the
// wrapper's fields.
TEST(NameVmAndMedia, Table) {
  struct Case {
    const char* what;
    bool standalone;
    int vmimage;
    bool floppy, cache, iso;
    std::string name, description, disk, floppy_file, cache_file, iso_file;
  };
  // The expected name is built from the first 16 hex digits of the MD5 of the result name, so the
  // client rows follow the rule rather than a copied literal.
  const std::string suffix = md5_string(std::string("result_42_0")).substr(0, 16);
  Case cases[] = {
      {"standalone, nothing optional", true, 0, false, false, false, "keldo_standalone",
       "standalone", "vm_image.vdi", "", "", ""},
      {"standalone ignores --vmimage", true, 3, true, true, true, "keldo_standalone", "standalone",
       "vm_image.vdi", "vm_floppy.img", "vm_cache.vdi", "vm_isocontext.iso"},
      {"client", false, 0, true, false, false, "keldo_" + suffix, "result_42_0", "vm_image.vdi",
       "vm_floppy_2.img", "", ""},
      {"client with --vmimage 3", false, 3, false, true, true, "keldo_" + suffix, "result_42_0",
       "vm_image_3.vdi", "", "vm_cache.vdi", "vm_isocontext.iso"},
  };
  // Each row starts from a fresh VM_JOB_OPTIONS, so a file name set by one row cannot show up in
  // the next.
  for (const Case& c : cases) {
    VM_JOB_OPTIONS job;
    job.enable_floppyio = c.floppy;
    job.enable_cache_disk = c.cache;
    job.enable_isocontextualization = c.iso;
    // The 2 reaches only the client's floppy name: vm_floppy_2.img for a client, vm_floppy.img
    // standalone. The cache and ISO names carry no number in either mode.
    name_vm_and_media(job, c.standalone, "result_42_0", 2, c.vmimage);
    EXPECT_EQ(job.job_vm_name, c.name) << c.what;
    EXPECT_EQ(job.job_vm_description, c.description) << c.what;
    EXPECT_EQ(job.disk_image_filename, c.disk) << c.what;
    // An empty string is expected for each medium whose option is off, so a name set without its
    // option fails the row.
    EXPECT_EQ(job.floppy_image_filename, c.floppy_file) << c.what;
    EXPECT_EQ(job.cache_image_filename, c.cache_file) << c.what;
    EXPECT_EQ(job.iso_image_filename, c.iso_file) << c.what;
  }
}

TEST(NameVmAndMedia, DifferentResultsGiveDifferentNamesOfOneLength) {
  VM_JOB_OPTIONS a, b;
  name_vm_and_media(a, false, "wu_1_0", 0, 0);
  name_vm_and_media(b, false, "wu_2_0", 0, 0);
  EXPECT_NE(a.job_vm_name, b.job_vm_name);
  // 6 characters of "keldo_" plus 16 hex digits make 22, however long the result name is.
  EXPECT_EQ(a.job_vm_name.size(), 22u);
  EXPECT_TRUE(std::regex_match(a.job_vm_name, std::regex("keldo_[0-9a-f]{16}")));
}

// The seed reads the disk image the task uses: with "--vmimage 3" under the client that is
// vm_image_3.vdi, whatever another image in the slot says.
TEST(RandomSeed, FromTheDiskImageTheTaskUses) {
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char tmpl[] = "/tmp/dravik_seed_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmpl);
  // The temporary stream closes at the end of its statement, before utime runs; a later write or
  // close could replace the time set here with the current one.
  auto image = [](const char* name, time_t mtime) {
    std::ofstream(name) << "disk\n";
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(utime(name, &times), 0);
  };
  image("vm_image.vdi", 1000);
  image("vm_image_3.vdi", 2000);
  // The seed is the image's modification time multiplied by the last argument: 1000 * 7 = 7000
  // here, 2000 * 7 = 14000 for image 3.
  EXPECT_EQ(random_seed(false, 0, 7), 7000u);
  EXPECT_EQ(random_seed(false, 3, 7), 14000u);
  EXPECT_EQ(random_seed(true, 3, 7), 7000u) << "standalone runs use vm_image.vdi";
  std::filesystem::remove("vm_image_3.vdi");
  // With its image missing, the seed is the last argument alone, 7; falling back to vm_image.vdi
  // would have given 7000.
  EXPECT_EQ(random_seed(false, 3, 7), 7u) << "not the mtime of vm_image.vdi";
  // 32-bit product, wrapping.
  image("vm_image.vdi", 0x10000);
  // 0x10000 * 0x10001 is 0x100010000, and dropping everything above 32 bits leaves 0x10000.
  EXPECT_EQ(random_seed(false, 0, 0x10001), 0x10000u);
  // Leave the directory before it is deleted, so that later tests in this process do not start in
  // one that no longer exists.
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(tmpl);
}

// A positive nthreads wins over ncpus, even when smaller: 0.5 and 4 give "1". With nthreads 0,
// ncpus decides. Fractions round up (1.5 to "2", 2.2 to "3"), the result is at least 1, and 1e300
// is held at the largest 32-bit int.
TEST(ChooseVmCpus, Table) {
  struct Case {
    double nthreads, ncpus;
    const char* cpus;
  } cases[] = {
      {0, 0, "1"}, {2, 1, "2"},   {1.5, 1, "2"}, {0, 4, "4"}, {0, 2.2, "3"},
      {0, 1, "1"}, {0.5, 4, "1"}, {1, 1, "1"},   {3, 8, "3"}, {1e300, 1, "2147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_vm_cpus(c.nthreads, c.ncpus), c.cpus)
        << "nthreads " << c.nthreads << " ncpus " << c.ncpus;
  }
}

}  // namespace

namespace {

// The start-up phase on the fake client, host and runner: what of the client's init data and
// the job file goes where.
class StartupPhaseTest : public TaskTest {
 protected:
  // The arguments include the program name first, as in main. The vector is taken by value, so its
  // array lives until the phase returns; no null pointer follows the last argument, so the count
  // marks the end.
  OUTCOME start(std::vector<const char*> args) {
    return wrapper_startup(w, static_cast<int>(args.size()), args.data());
  }
};

TEST_F(StartupPhaseTest, ClientWithoutInitDataIsAskedToRestartLater) {
  // The failure comes from the client's own start, ahead of any job file: this test writes none,
  // and the outcome must still name the init data.
  client.start_result = ERR_FILE_MISSING;
  OUTCOME o = start({"dravik"});
  EXPECT_EQ(o.kind, OUTCOME::TEMPORARY_EXIT);
  EXPECT_EQ(o.delay, 600);
  EXPECT_EQ(o.reason, "The client's init data for this task is missing.");
  EXPECT_EQ(runner.commands, std::vector<std::string>{}) << "nothing asked of VirtualBox";
}

// VirtualBox takes no VM without its memory: a job that gives none is refused before anything
// is built, with a line naming the tag.
TEST_F(StartupPhaseTest, JobWithoutMemoryIsAJobFileError) {
  runner.on("--version", "7.0.14r161095\n");
  runner.on("list hostinfo", "Host Information:\nProcessor count: 4\n");
  // Three ways to give no memory: the tag absent, present but empty, and self-closed. All must end
  // in the same message.
  for (const char* tags :
       {"<os_name>Linux26</os_name>", "<memory_size_mb></memory_size_mb>", "<memory_size_mb/>"}) {
    SCOPED_TRACE(tags);
    write("vbox_job.xml", std::string("<vbox_job>\n") + tags + "\n</vbox_job>\n");
    OUTCOME o = start({"dravik"});
    // FINISH rather than TEMPORARY_EXIT: the same job file would fail again on a restart.
    EXPECT_EQ(o.kind, OUTCOME::FINISH);
    EXPECT_EQ(o.status, ERR_XML_PARSE);
    EXPECT_NE(log_so_far().find("parse_job_file(): memory_size_mb is missing or empty: must be a "
                                "whole number of MB from 4 to 2097152\n"),
              std::string::npos)
        << log_so_far();
    EXPECT_TRUE(commands_starting("createvm").empty());
  }
}

TEST_F(StartupPhaseTest, HostFactsGoToTheVmAndTheTasksSettingsToTheTask) {
  runner.on("--version", "7.0.14r161095\n");
  runner.on("list hostinfo", "Host Information:\nProcessor count: 4\n");
  // A reference into the fake client, so the edits below are what the phase receives when it
  // starts the client.
  APP_INIT_DATA& aid = client.init_data;
  strcpy(aid.host_info.p_features, "fpu vmx sse2");
  aid.vm_extensions_disabled = true;
  aid.slot = 5;
  strcpy(aid.project_dir, "/projects/p");
  strcpy(aid.result_name, "result_1_0");
  aid.major_version = 7;
  aid.minor_version = 2;
  aid.release = 16;
  write("vbox_job.xml",
        "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</"
        "memory_size_mb>\n<job_duration>3600</job_duration>\n"
        "<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
        "<completion_trigger_file>done</completion_trigger_file>\n"
        "<fraction_done_filename>progress</fraction_done_filename>\n"
        "<trickle_trigger_file>score</trickle_trigger_file>\n</vbox_job>\n");
  // Written before the start, as a restarted task would find it: the first number is the elapsed
  // time and the second the CPU time, checked at the end as 120 and 30.
  write(CHECKPOINT_FILENAME, "120.000000 30.000000 0 0\n");

  OUTCOME o = start({"dravik", "--trickle", "60"});
  // Stops here if the phase ended the task, since the settings below would then say nothing about
  // a completed start-up.
  ASSERT_FALSE(o.ends()) << o.reason;
  EXPECT_EQ(client.starts, 1);
  const VM_JOB_OPTIONS& job = w.vm.options();
  EXPECT_EQ(job.processor_features, "fpu vmx sse2");
  EXPECT_TRUE(job.vm_extensions_disabled);
  EXPECT_TRUE(job.client_reports_acceleration_failures) << "7.2.16 reports them";
  EXPECT_EQ(job.slot, 5);
  EXPECT_EQ(job.project_dir, "/projects/p");
  EXPECT_FALSE(job.using_sandbox || job.standalone);
  EXPECT_EQ(job.os_name, "Linux26");
  EXPECT_EQ(job.job_vm_description, "result_1_0");
  EXPECT_EQ(w.task.job_duration, 3600);
  EXPECT_EQ(w.task.minimum_checkpoint_interval, 900);
  EXPECT_EQ(w.task.completion_trigger_file, "done");
  EXPECT_EQ(w.task.fraction_done_filename, "progress");
  EXPECT_EQ(w.task.trickle_triggers, std::vector<std::string>{"score"});
  EXPECT_EQ(w.trickle_period, 60);
  EXPECT_EQ(w.elapsed_time, 120);
  EXPECT_EQ(w.checkpoint_cpu_time, 30);
}

}  // namespace

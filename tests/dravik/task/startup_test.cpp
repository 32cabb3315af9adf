// Start-up pieces: names of the VM and media, CPU count, the random seed.

#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "dravik/task/startup.h"
#include "dravik/task/vm_names.h"
#include "dravik/vm/vm_job_options.h"
#include "support/md5.h"

namespace {

TEST(NameVmAndMedia, Table) {
  struct Case {
    const char* what;
    bool standalone;
    int vmimage;
    bool floppy, cache, iso;
    std::string name, description, disk, floppy_file, cache_file, iso_file;
  };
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
  for (const Case& c : cases) {
    VM_JOB_OPTIONS job;
    job.enable_floppyio = c.floppy;
    job.enable_cache_disk = c.cache;
    job.enable_isocontextualization = c.iso;
    name_vm_and_media(job, c.standalone, "result_42_0", 2, c.vmimage);
    EXPECT_EQ(job.job_vm_name, c.name) << c.what;
    EXPECT_EQ(job.job_vm_description, c.description) << c.what;
    EXPECT_EQ(job.disk_image_filename, c.disk) << c.what;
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
  EXPECT_EQ(a.job_vm_name.size(), 22u);
  EXPECT_TRUE(std::regex_match(a.job_vm_name, std::regex("keldo_[0-9a-f]{16}")));
}

// The seed reads the disk image the task uses: with "--vmimage 3" under the client that is
// vm_image_3.vdi, whatever another image in the slot says.
TEST(RandomSeed, FromTheDiskImageTheTaskUses) {
  char tmpl[] = "/tmp/dravik_seed_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmpl);
  auto image = [](const char* name, time_t mtime) {
    std::ofstream(name) << "disk\n";
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(utime(name, &times), 0);
  };
  image("vm_image.vdi", 1000);
  image("vm_image_3.vdi", 2000);
  EXPECT_EQ(random_seed(false, 0, 7), 7000u);
  EXPECT_EQ(random_seed(false, 3, 7), 14000u);
  EXPECT_EQ(random_seed(true, 3, 7), 7000u) << "standalone runs use vm_image.vdi";
  std::filesystem::remove("vm_image_3.vdi");
  EXPECT_EQ(random_seed(false, 3, 7), 7u) << "not the mtime of vm_image.vdi";
  // 32-bit product, wrapping.
  image("vm_image.vdi", 0x10000);
  EXPECT_EQ(random_seed(false, 0, 0x10001), 0x10000u);
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(tmpl);
}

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

// What the VM process reads from the host's file systems: when a disk counts as full, and
// whether a medium opens.
#include "standins/vboxsim/host_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim {
namespace {

TEST(DiskWatch, FullBelowOneImageBlockOrAfterAFailedWrite) {
  std::map<std::string, int64_t> free;
  DiskWatch watch({"/medium", "/logs"}, [&](const std::string& p) { return free[p]; });
  struct Case {
    int64_t medium, logs;
    bool full;
    const char* where;
  } cases[] = {
      {int64_t{8} << 20, int64_t{8} << 20, false, ""},
      {DiskWatch::kMinFree, DiskWatch::kMinFree, false, ""},
      {DiskWatch::kMinFree - 1, int64_t{8} << 20, true, "/medium"},
      {int64_t{8} << 20, 0, true, "/logs"},
      {-1, -1, false, ""},  // statvfs failed: nothing known, nothing decided
  };
  for (const Case& c : cases) {
    free["/medium"] = c.medium;
    free["/logs"] = c.logs;
    std::string where;
    EXPECT_EQ(watch.Full(&where), c.full) << c.medium << " " << c.logs;
    if (c.full) {
      EXPECT_EQ(where, c.where);
    }
  }

  // A real write that runs out of space: /dev/full fails every write with ENOSPC.
  free["/medium"] = free["/logs"] = int64_t{8} << 20;
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "/dev/full: " << std::strerror(errno);
  ASSERT_LT(write(fd, "x", 1), 0);
  int err = errno;
  close(fd);
  EXPECT_EQ(err, ENOSPC);
  watch.NoteWriteError(err);
  std::string where;
  EXPECT_TRUE(watch.Full(&where));
  EXPECT_EQ(where, "a write of the VM process");
  EXPECT_FALSE(watch.Full(&where)) << "a failed write counts once; the next look asks statvfs";
  watch.NoteWriteError(EIO);
  EXPECT_FALSE(watch.Full(&where)) << "only a full disk suspends the VM";
  watch.NoteWriteError(EDQUOT);
  EXPECT_TRUE(watch.Full(&where));

  EXPECT_GT(FreeBytesFor("/"), 0);
  EXPECT_EQ(FreeBytesFor("/nonexistent/x"), -1);
}

// Runs `fn` in a child process as an unprivileged user (nobody) when this process is root,
// where file modes would not stop it; returns what the child wrote back.
std::string AsUnprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = setgid(65534) == 0 && setuid(65534) == 0 ? fn() : "setuid failed";
    ssize_t w = write(p[1], out.data(), out.size());
    (void)w;
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(MediumOpen, NamesTheStatusOfAFileItCannotOpen) {
  std::string dir = testing::TempDir() + "/medium_open_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  struct Case {
    int mode;  // -1: no file
    bool writable;
    const char* status;  // as an unprivileged user
  } cases[] = {
      {0644, true, ""},
      {0000, false, "VERR_ACCESS_DENIED"},
      {0000, true, "VERR_ACCESS_DENIED"},
      {0444, false, ""},
      {0444, true, "VERR_ACCESS_DENIED"},  // a hard disk is opened for writing
      {-1, false, "VERR_FILE_NOT_FOUND"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir + "/disk" + std::to_string(i++) + ".vdi";
    if (c.mode >= 0) {
      vboxsim_test::WriteText(path, "#vboxsim-guest\nidle\n");
      // The unprivileged user's own file: the owner's bits decide.
      if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    EXPECT_EQ(AsUnprivileged([&] { return MediumOpenError(path, c.writable); }), c.status)
        << path << " mode " << std::oct << c.mode;
    if (geteuid() == 0 && c.mode >= 0) {
      // Root opens it whatever its mode, as VirtualBox run by root does.
      EXPECT_EQ(MediumOpenError(path, c.writable), "") << path;
    }
  }
  EXPECT_EQ(MediumOpenMessage("/s/d.vdi", "VERR_ACCESS_DENIED"),
            "Could not open the medium '/s/d.vdi'.\n"
            "VD: error VERR_ACCESS_DENIED opening image file '/s/d.vdi' (VERR_ACCESS_DENIED)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vboxsim

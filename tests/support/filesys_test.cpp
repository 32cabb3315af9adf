/*
 * Exercises the file helpers and the lock file against a real file system. Each test works in its
 * own temporary directory, and results are mostly confirmed by independent means such as stat,
 * std::filesystem or /proc/self/fd. Where a test needs a second process or a lowered resource
 * limit, it forks a child that reports through its exit status or a pipe.
 */
#include "support/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/error_numbers.h"
#include "support/util.h"

namespace {

// Owns the temporary directory and holds the helpers that look at files and descriptors from
// outside the code under test.
class FilesysTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filesys_test.XXXXXX").string();
    // mkdtemp fills in the name in place, so tmpl holds the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The descriptor of this process open on path (the lock keeps its own private), or -1.
  static int fd_open_on(const std::string& path) {
    std::error_code ec;
    // The links in /proc/self/fd show resolved paths, so the wanted path is resolved too before
    // comparing.
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(e.path(), link_ec) == target) {
        return std::stoi(e.path().filename().string());
      }
    }
    return -1;
  }
  // The count includes the descriptor that the iteration itself opens. That is the same on each
  // call, so only the difference between two counts means anything.
  static size_t open_fd_count() {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
    return static_cast<size_t>(std::distance(begin(it), end(it)));
  }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  // Keeps the permission bits and drops the file type: a regular file's 0100640 becomes 0640. A
  // path that cannot be examined gives 0.
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_;
};

TEST_F(FilesysTest, FopenMissingAndCloseOnExec) {
  EXPECT_EQ(keldo_fopen(path("missing").c_str(), "r"), nullptr);
  // Cleared because the failed open above may have left the very value expected below.
  errno = 0;
  EXPECT_EQ(keldo_fopen(path("no_dir/file").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  FILE* f = keldo_fopen(path("new").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fputs("x", f);
  fclose(f);
  f = keldo_fopen(path("new").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fgetc(f), 'x');
  fclose(f);
}

TEST_F(FilesysTest, ExamineEntries) {
  std::string file = write("file", "12345");
  std::string sub = path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), path("link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  // Existence follows a link, so a dangling one does not exist. The directory test does not follow
  // it, so a link to a directory is no directory.
  struct Case {
    std::string p;
    int exists, dir, link;
  } cases[] = {
      {file, 1, 0, 0},
      {sub, 1, 1, 0},
      {path("link_to_dir"), 1, 0, 1},
      {path("dangling"), 0, 0, 1},
      {path("missing"), 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keldo_file_exists(c.p.c_str()), c.exists) << c.p;
    EXPECT_EQ(is_dir(c.p.c_str()), c.dir) << c.p;
    EXPECT_EQ(is_symlink(c.p.c_str()), c.link) << c.p;
  }
  double size = -1;
  EXPECT_EQ(file_size(file.c_str(), size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
}

TEST_F(FilesysTest, DeleteFile) {
  // Deleting what is already absent counts as success.
  EXPECT_EQ(keldo_delete_file(path("missing").c_str()), 0);
  std::string file = write("file", "x");
  EXPECT_EQ(keldo_delete_file(file.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  // The link itself must go even though keldo_file_exists reports 0 for it, so deletion cannot
  // depend on that check.
  EXPECT_EQ(keldo_delete_file(path("dangling").c_str()), 0);
  EXPECT_FALSE(is_symlink(path("dangling").c_str()));
}

// Takes about 5 seconds: the retries before giving up.
TEST_F(FilesysTest, DeleteFileGivesUpAndNamesTheFile) {
  // A directory cannot be unlinked as a file, so each retry fails and the last error is reported.
  std::string sub = path("a_directory");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(keldo_delete_file(sub.c_str()), ERR_UNLINK);
  EXPECT_STREQ(keldo_failed_file, sub.c_str());
}

TEST_F(FilesysTest, CopyContentAndPermissions) {
  std::string empty = write("empty", "");
  // chmod after creation sets the exact mode, whatever the umask was.
  chmod(empty.c_str(), 0640);
  EXPECT_EQ(keldo_copy(empty.c_str(), path("empty_copy").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(path("empty_copy")));
  EXPECT_EQ(std::filesystem::file_size(path("empty_copy")), 0u);
  EXPECT_EQ(mode_of(path("empty_copy")), 0640u);

  std::string big;
  // Since 7 is odd, the values run through all 256 bytes before repeating, including NUL and line
  // feeds, so text handling anywhere in the copy would show.
  for (int i = 0; i < 200000; i++) big += static_cast<char>(i * 7);
  std::string src = write("big", big);
  chmod(src.c_str(), 0751);
  write("dest", "old content that is longer than nothing");
  EXPECT_EQ(keldo_copy(src.c_str(), path("dest").c_str()), 0);
  std::string copied;
  EXPECT_EQ(read_file_string(path("dest").c_str(), copied), 0);
  EXPECT_EQ(std::filesystem::file_size(path("dest")), big.size());
  // The destination existed before with a mode of its own; the copy replaces that as well as the
  // content.
  EXPECT_EQ(mode_of(path("dest")), 0751u);
  std::ifstream in(path("dest"), std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, big);
}

TEST_F(FilesysTest, CopyFailures) {
  std::string src = write("src", "data");
  EXPECT_EQ(keldo_copy(path("missing").c_str(), path("to").c_str()), ERR_FOPEN);
  EXPECT_EQ(keldo_copy(src.c_str(), path("no_dir/to").c_str()), ERR_FOPEN);
  // A full disk shows only when the buffered data is written out: not a success.
  EXPECT_EQ(keldo_copy(src.c_str(), "/dev/full"), ERR_FWRITE);
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
  // A source that opens but cannot be read is not copied as empty, and leaves no empty file.
  EXPECT_EQ(keldo_copy(dir_.c_str(), path("to").c_str()), ERR_FREAD);
  EXPECT_FALSE(std::filesystem::exists(path("to")));
}

// The disk fills in the middle of a copy (here: the file-size limit of a child process): the
// partial file is removed, also one that replaced an older copy, and errno says why.
TEST_F(FilesysTest, FailedCopyLeavesNoPartialFile) {
  std::string src = write("big", std::string(200000, 'x'));
  write("older", "an earlier copy");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exceeding the limit raises SIGXFSZ, which would kill the child. Ignored, it lets the write
    // fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // 70000 bytes is below the 200000 of the source, so some data is written before the failure.
    // The limit is set in the child because it would hamper later tests in this process.
    struct rlimit lim = {70000, 70000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    int code = 0;
    for (const char* name : {"fresh", "older"}) {
      // Makes room for one base-4 digit per copy: 2 for "fresh" and 3 for "older" would give 2 * 4
      // + 3 = 11.
      code = code * 4;
      if (keldo_copy(src.c_str(), path(name).c_str()) != ERR_FWRITE) code += 1;
      else if (errno != EFBIG) code += 2;
      else if (std::filesystem::exists(path(name))) code += 3;
    }
    // Returning instead would run the fixture's teardown in the child and delete the directory the
    // parent still uses.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Per copy: 1 not a write failure, 2 errno not kept, 3 the partial file left.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesysTest, MkdirHasExactPermissions) {
  // With this mask a plain mkdir of 0771 would yield 0751, so the exact mode below shows that the
  // mask does not count.
  mode_t old_mask = umask(022);
  EXPECT_EQ(keldo_mkdir(path("new").c_str()), 0);
  umask(old_mask);
  EXPECT_TRUE(is_dir(path("new").c_str()));
  EXPECT_EQ(mode_of(path("new")), 0771u);

  ASSERT_EQ(mkdir(path("existing").c_str(), 0700), 0);
  // An existing directory is a success and keeps its mode, but an existing plain file, as below,
  // is an error.
  EXPECT_EQ(keldo_mkdir(path("existing").c_str()), 0);
  EXPECT_EQ(mode_of(path("existing")), 0700u);

  EXPECT_EQ(keldo_mkdir(path("missing/child").c_str()), ERR_MKDIR);
  EXPECT_EQ(keldo_mkdir(write("plain_file", "").c_str()), ERR_MKDIR);
}

TEST_F(FilesysTest, RelativeToAbsolute) {
  char saved[1024];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char cwd[1024];
  // The expected prefix comes from getcwd rather than dir_, because the temporary path may pass
  // through symbolic links.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  char out[1024];
  relative_to_absolute("", out);
  EXPECT_STREQ(out, cwd);
  relative_to_absolute("shared/x", out);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/shared/x");
  std::string long_rel(2000, 'r');
  relative_to_absolute(long_rel.c_str(), out);
  // The result is cut to fit the 1024-byte buffer: 1023 characters and the NUL.
  EXPECT_EQ(strlen(out), 1023u);
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(FilesysTest, DirScannerHidesDotEntries) {
  std::string d = path("scan");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  write("scan/.hidden", "");
  write("scan/visible", "");
  std::set<std::string> seen;
  {
    DirScanner scanner(d);
    std::string name;
    while (scanner.scan(name)) seen.insert(name);
  }
  EXPECT_EQ(seen, std::set<std::string>{"visible"});
  DirScanner missing(path("no_such_dir"));
  std::string name = "unchanged";
  EXPECT_FALSE(missing.scan(name));
  EXPECT_EQ(name, "unchanged");
}

// A second process holds the lock: the first lock attempt fails and keeps its descriptor;
// once the holder has gone, the same descriptor gets the lock.
TEST_F(FilesysTest, FileLockBetweenProcesses) {
  std::string lockfile = path("keldo_lockfile");
  // The child reports on locked_pipe that it has the lock, then waits on release_pipe. Nothing is
  // ever written to the second; closing its write end is the signal.
  int locked_pipe[2], release_pipe[2];
  ASSERT_EQ(pipe(locked_pipe), 0);
  ASSERT_EQ(pipe(release_pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(locked_pipe[0]);
    // Without this the child would itself hold a write end open and its read below would never see
    // the end of the pipe.
    close(release_pipe[1]);
    FILE_LOCK holder;
    char r = holder.lock(lockfile.c_str()) == 0 ? 'L' : 'E';
    // The global qualifier is needed because the fixture has a write of its own.
    if (::write(locked_pipe[1], &r, 1) != 1) _exit(2);
    char c;
    if (read(release_pipe[0], &c, 1) < 0) _exit(3);
    _exit(0);
  }
  // If the child dies before reporting, the read below then ends with 0 bytes instead of blocking.
  close(locked_pipe[1]);
  close(release_pipe[0]);
  // No fatal assertion until the child has been released and reaped: a test leaves no
  // process behind.
  char state = 0;
  bool reported = read(locked_pipe[0], &state, 1) == 1;
  close(locked_pipe[0]);

  FILE_LOCK lock;
  int result = lock.lock(lockfile.c_str());
  // Taken between the two attempts, so that the later comparison can show the retry reuses this
  // descriptor rather than opening another.
  int fd_after_failure = fd_open_on(lockfile);
  int holder_while_held = lock.holder();

  close(release_pipe[1]);  // lets the child end, releasing its lock
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(holder_while_held, child) << "the holder is named";
  EXPECT_EQ(lock.holder(), 0) << "nobody holds it once the child is gone";

  ASSERT_TRUE(reported);
  ASSERT_EQ(state, 'L');
  EXPECT_EQ(result, ERR_FCNTL);
  EXPECT_FALSE(lock.locked());
  EXPECT_GE(fd_after_failure, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
  EXPECT_EQ(fd_open_on(lockfile), fd_after_failure);
  EXPECT_TRUE(lock.locked());
  EXPECT_TRUE(fcntl(fd_after_failure, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(mode_of(lockfile) & 0111, 0u);

  EXPECT_EQ(lock.unlock(lockfile.c_str()), 0);
  // F_GETFD fails on a number that is no longer an open descriptor.
  EXPECT_EQ(fcntl(fd_after_failure, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_FALSE(lock.locked());
  EXPECT_FALSE(std::filesystem::exists(lockfile));
}

TEST_F(FilesysTest, FileLockOpenFailure) {
  FILE_LOCK lock;
  const size_t open_before = open_fd_count();
  EXPECT_EQ(lock.lock(path("missing_dir/keldo_lockfile").c_str()), ERR_OPEN);
  EXPECT_EQ(lock.holder(), 0);
  EXPECT_EQ(open_fd_count(), open_before) << "no descriptor is held";
  EXPECT_FALSE(lock.locked());
}

}  // namespace

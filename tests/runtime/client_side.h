// The client's side of an application's life, for tests: a fresh slot directory with
// "init_data.xml" and the 8192-byte shared block (a mapped file or a System V segment), the
// application started in it as a child process, messages on the channels, and the files and
// exit code the application leaves.
//
// One object per test; it removes the slot, the segment and every process it started (the
// application runs in its own process group, which is killed as a whole), and fails the test
// when a sanitizer reported in the application's log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/app_ipc.h"

class ClientSide {
public:
  enum class Shm { kMmap, kSysV, kNone };

  // Creates the slot and the block. shm_size below 8192 makes a short block.
  explicit ClientSide(Shm kind = Shm::kMmap, size_t shm_size = SHM_SIZE);
  ~ClientSide();
  ClientSide(const ClientSide&) = delete;
  ClientSide& operator=(const ClientSide&) = delete;

  // The init data the next write_init_data() writes. Starts with shm_key set for the block,
  // client_pid this process (so no heartbeats are needed) and a few names.
  APP_INIT_DATA aid;
  // Writes aid as the slot's "init_data.xml".
  void write_init_data();

  // The block as the client sees it; null with Shm::kNone.
  SHARED_MEM* shm() const { return shm_; }
  // Sends on a client-to-application channel; false when the previous message waits.
  bool send(MSG_CHANNEL& ch, const std::string& msg);
  // Takes a waiting message from an application-to-client channel; "" when none came within
  // timeout seconds.
  std::string take(MSG_CHANNEL& ch, double timeout);

  // Starts the test application with these arguments in the slot.
  void start(const std::vector<std::string>& args);
  // The next line of the application's standard output; "" at its end or after timeout.
  std::string read_line(double timeout);
  // Reads lines until one starts with prefix; "" when none did within timeout.
  std::string wait_for_line(const std::string& prefix, double timeout);
  // Exit code of the application, or -1 (after killing it) when it did not end in time;
  // 128 + signal when a signal ended it.
  int wait_exit(double timeout);
  // Kills the application's process group.
  void kill_app();
  pid_t pid() const { return pid_; }

  // Path of a file in the slot, and its content ("" when absent).
  std::string path(const std::string& name) const;
  std::string read_file(const std::string& name) const;
  bool exists(const std::string& name) const;
  void write_file(const std::string& name, const std::string& content) const;

  // Waits until the slot's log contains text; false after timeout.
  bool wait_for_log(const std::string& text, double timeout) const;

  const std::string& slot() const { return slot_; }

 private:
  std::string slot_;
  SHARED_MEM* shm_ = nullptr;
  size_t shm_size_ = 0;
  int shm_id_ = -1;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_buf_;
};

// Path of the test application.
std::string testapp_path();
// Seconds on the monotonic clock, comparable with the application's "t=" values.
double monotonic_now();

// The real host's calls that read the same on every platform, made over the support library
// (the clock, sleeping, the process table, ports and most file steps). The platform's host
// (host_posix.cpp, host_windows.cpp) derives from it and adds what differs.

#ifndef DRAVIK_HOST_SYSTEM_H_
#define DRAVIK_HOST_SYSTEM_H_

#include <ctime>
#include <string>

#include "dravik/host.h"

class SYSTEM_HOST : public HOST {
 public:
  double now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  bool sleep_until_request(double seconds, bool (*also)(void*), void* arg) override;

  bool process_exists(int pid) override;
  double process_tree_cpu_time(int pid) override;
  int kill_process(int pid) override;
  int free_port(bool any_address, int& port) override;

  bool file_exists(const std::string& path) override;
  bool file_mtime(const std::string& path, time_t& mtime) override;
  bool read_file(const std::string& path, std::string& text) override;
  int open_file(const std::string& path, int flags, mode_t mode) override;
  int make_directory(const std::string& path) override;
  int copy_file(const std::string& from, const std::string& to) override;
  int write_file_data(const std::string& path, int fd, const void* data, std::size_t size,
                      off_t offset) override;
  int delete_file(const std::string& path) override;
  GUEST_FILE_READ read_guest_file(const std::string& path, std::string& text, std::size_t max_len,
                                  long offset, bool refuse_larger) override;
};

#endif  // DRAVIK_HOST_SYSTEM_H_

// A program clientsim starts: the wrapper (in its own process group, so a Ctrl-C on the
// terminal reaches only clientsim, which then asks the task to quit), or a VBoxManage query.
//
// The child's standard output and error come back on one pipe (read_output), its standard
// input is /dev/null. Dropping a CHILD_PROCESS that still runs kills its process group and
// reaps it, so clientsim never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CHILD_PROCESS {
 public:
  CHILD_PROCESS() = default;
  ~CHILD_PROCESS();
  CHILD_PROCESS(const CHILD_PROCESS&) = delete;
  CHILD_PROCESS& operator=(const CHILD_PROCESS&) = delete;

  // Starts path with argv (argv[0] included) in directory cwd with exactly the environment
  // env ("NAME=value" entries). 0, or -1 with the reason in error.
  int start(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& env, std::string& error);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The read end of the output pipe (non-blocking), or -1 once it reached end of file.
  int output_fd() const { return out_fd_; }

  // Appends what the child has written since the last call. Returns false at end of file.
  bool read_output(std::string& out);

  // Reaps the child if it has ended, without blocking. True when it has: wait_status holds
  // waitpid's status.
  bool try_wait(int& wait_status);
  // Waits at most timeout_s for the end; true when reaped.
  bool wait_for(double timeout_s, int& wait_status);

  // Sends sig to the child alone / to its whole process group. 0 or -1.
  int send_signal(int sig) const;
  int signal_group(int sig) const;

  // Kills the process group and reaps the child.
  void kill_and_reap();

 private:
  void close_output();

  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// Runs a short command to its end (at most timeout_s; then its group is killed) and returns
// its combined output. exit_code is the exit status, or -1 when it could not run or was killed.
std::string run_command(const std::string& path, const std::vector<std::string>& argv,
                        const std::string& cwd, const std::vector<std::string>& env,
                        double timeout_s, int& exit_code);

// "exit code N" or "killed by SIGNAME", from a waitpid status.
std::string describe_wait_status(int wait_status);
// The exit code, or -N for a child killed by signal N.
int exit_code_of(int wait_status);

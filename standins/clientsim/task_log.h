// Following the task's log (stderr.txt in the slot, appended to by every run of the wrapper)
// for the live display: new complete lines as they are written, and the VM's state as the
// wrapper's own log lines tell it.
#pragma once

#include <string>
#include <vector>

class TASK_LOG_TAIL {
 public:
  explicit TASK_LOG_TAIL(std::string path) : path_(std::move(path)) {}
  // Appends to lines every complete line written since the last call (at most max_bytes are
  // read per call; the rest waits for the next one). A file that shrank is read afresh.
  void poll(std::vector<std::string>& lines, size_t max_bytes = 65536);
  // Starts after what the file holds now (earlier runs' lines are not news).
  void skip_to_end();

 private:
  std::string path_;
  long long offset_ = 0;
  std::string partial_;
};

// Moves every complete line of buffer (without its end) to lines; what is left is the start of
// a line still being written. That rest goes to lines too when flush is set (and it is not
// empty) or when it grew past 4096 bytes, so a line without an end is not held forever.
void take_lines(std::string& buffer, std::vector<std::string>& lines, bool flush = false);

// The log line without the wrapper's or the runtime's time-and-pid prefix
// ("2024-01-02 03:04:05 (123): "); other lines as they are.
std::string strip_log_prefix(const std::string& line);

// When line is one of the wrapper's messages that tells what the VM does, sets state to a
// short word for it ("creating", "starting", "running", "checkpointing", ...) and returns
// true.
bool vm_state_from_log_line(const std::string& line, std::string& state);

// True for log lines worth showing as events even without --verbose: errors, notes,
// warnings, checkpoints, premature ends.
bool is_notable_log_line(const std::string& line);

// True for the lines every healthy run writes that clientsim does not show as events: the
// stale-log warnings of a first start and VirtualBox's "not found" answers to the wrapper's
// lookups of things that do not exist yet. They stay in stderr.txt; -v shows them.
bool is_expected_noise(const std::string& line);

// True for a line that can name why a task failed: a NOTE, an error, a bad value of the job
// file, a file or program that is not there.
bool is_cause_line(const std::string& line);

// text with every secret replaced by "(hidden)".
std::string redact(std::string text, const std::vector<std::string>& secrets);

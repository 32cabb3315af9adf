// Files the application leaves in the slot for the client: the finish marker, the
// temporary-exit marker and the trickle-up message; and the soft-link files a client may put
// in place of input files.
#pragma once

#include <optional>
#include <string>

// "keldo_finish_called": line 1 the status; then an optional message and "notice" line.
struct FINISH_INFO {
  int status = 0;
  std::string message;
  bool is_notice = false;
};
// 0 and info filled; -1 when the file is missing or its first line holds no number.
int read_finish_file(const std::string& path, FINISH_INFO& info);

// "keldo_temporary_exit": line 1 the delay asked for, line 2 an optional reason, line 3
// "notice" when the reason is for the user.
struct TEMPORARY_EXIT_INFO {
  int delay = 0;
  std::optional<std::string> reason;
  bool is_notice = false;
};
int read_temporary_exit_file(const std::string& path, TEMPORARY_EXIT_INFO& info);

// "trickle_up.xml": "<variety>V</variety>\n" and then the body, byte for byte.
struct TRICKLE {
  std::string variety;
  std::string body;
};
// Parses the file's text. False when the first line is not a variety line.
bool parse_trickle_text(const std::string& text, TRICKLE& t);

// The content of a soft-link file naming target.
std::string soft_link_text(const std::string& target);

// Reads a whole small file (at most max_bytes). False when it cannot be read.
bool read_small_file(const std::string& path, std::string& out, size_t max_bytes = 1 << 20);

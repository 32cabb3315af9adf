// The task's timeline: what happened when, as clientsim saw it, for the HTML report.
//
// A run keeps its timeline in the slot as "clientsim_timeline.jsonl" (one JSON object a line,
// appended as things happen, started afresh by each "clientsim run"), so that "clientsim report
// SLOT" can draw it afterwards. The report is one self-contained HTML page: inline SVG and
// style, no external resources.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "standins/clientsim/json.h"

constexpr const char* kTimelineFile = "clientsim_timeline.jsonl";
constexpr const char* kResultFile = "clientsim_result.json";

// kind: "start" (the wrapper started), "exit" (it ended), "restart" (a restart was scheduled),
// "request", "vm" (the VM's state, text the state word), "snapshot", "restore", "trickle",
// "note" (a notable line of the task's log), "end" (the task's ending), or "sample" (progress:
// fraction and cpu).
struct TIMELINE_ENTRY {
  double t = 0;  // seconds since the task's first start
  std::string kind;
  std::string text;
  double fraction = 0;
  double cpu = 0;
};

class TIMELINE_WRITER {
 public:
  TIMELINE_WRITER() = default;
  ~TIMELINE_WRITER();
  TIMELINE_WRITER(const TIMELINE_WRITER&) = delete;
  TIMELINE_WRITER& operator=(const TIMELINE_WRITER&) = delete;
  // Starts the file afresh. 0, or -1 (then add() only keeps entries in memory).
  int open(const std::string& path);
  void add(const TIMELINE_ENTRY& e);
  const std::vector<TIMELINE_ENTRY>& entries() const { return entries_; }

 private:
  FILE* file_ = nullptr;
  std::vector<TIMELINE_ENTRY> entries_;
};

// One journal line for e, and back. parse returns false for a line that is not an entry.
std::string timeline_line(const TIMELINE_ENTRY& e);
bool parse_timeline_line(const std::string& line, TIMELINE_ENTRY& e);
// Every entry of a journal's text (malformed lines skipped).
std::vector<TIMELINE_ENTRY> parse_timeline(const std::string& text);

// The report page for the entries and the run's result document (clientsim --json's content;
// null when unknown).
std::string render_report_html(const std::vector<TIMELINE_ENTRY>& entries,
                               const nlohmann::json& result, const std::string& title);

// text with &, <, >, " and ' as character references.
std::string html_escape(const std::string& text);

/*
 * Stores timeline entries as JSON lines, reads them back, and draws them as one HTML page.
 * TIMELINE_WRITER::add keeps an entry in memory and appends timeline_line's text to the file;
 * parse_timeline does the reverse through parse_timeline_line. render_report_html takes entries
 * from either source and walks the list several times, once for each layer of the drawing and once
 * for the event list. It draws them in the order given and does not sort, so they must be in time
 * order. Text from entries, result and title passes through html_escape before it enters the page.
 */
#include "standins/clientsim/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "standins/clientsim/display.h"

// The writer owns the stream; copying is deleted in the class, so no second object can close it
// again.
TIMELINE_WRITER::~TIMELINE_WRITER() {
  if (file_) std::fclose(file_);
}

// Closes an earlier stream first, so a repeated call does not leak it. Mode "w" empties the file,
// and the "e" flag sets close-on-exec so that programs started later do not inherit the
// descriptor. Entries already in memory stay, but are not written to the new file.
int TIMELINE_WRITER::open(const std::string& path) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "we");
  return file_ ? 0 : -1;
}

void TIMELINE_WRITER::add(const TIMELINE_ENTRY& e) {
  entries_.push_back(e);
  if (!file_) return;
  std::fputs(timeline_line(e).c_str(), file_);
  std::fputc('\n', file_);
  // Flushing after each entry lets another process read the journal during the run, and keeps the
  // lines already written if this process is killed.
  std::fflush(file_);
}

// A sample carries its two numbers and no text; the other kinds carry text and no numbers.
// parse_timeline_line fills whatever is left out with defaults.
std::string timeline_line(const TIMELINE_ENTRY& e) {
  JSON_DOCUMENT j;
  // Rounds to hundredths of a second: 12.3456 becomes 1234.56, then 1235, then 12.35.
  j["t"] = json_number(std::round(e.t * 100) / 100);
  j["kind"] = e.kind;
  if (e.kind == "sample") {
    j["fraction"] = json_number(e.fraction);
    j["cpu"] = json_number(e.cpu);
  } else {
    j["text"] = e.text;
  }
  // An indent of -1 puts the object on one line, and JSON escapes newlines inside strings, so one
  // entry is one line. The replace handler turns invalid UTF-8, which log text may hold, into
  // U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool parse_timeline_line(const std::string& line, TIMELINE_ENTRY& e) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_number() || !j.contains("kind") ||
      !j["kind"].is_string()) {
    return false;
  }
  // Resets the whole entry, so that fields absent from this line do not keep values from an
  // earlier one. Optional fields of the wrong type are ignored in the same way.
  e = TIMELINE_ENTRY();
  e.t = j["t"].get<double>();
  e.kind = j["kind"].get<std::string>();
  if (j.contains("text") && j["text"].is_string()) e.text = j["text"].get<std::string>();
  if (j.contains("fraction") && j["fraction"].is_number()) e.fraction = j["fraction"].get<double>();
  if (j.contains("cpu") && j["cpu"].is_number()) e.cpu = j["cpu"].get<double>();
  // The drawing derives its scale and its tick loop from t, so a value that is not finite must not
  // get in.
  return std::isfinite(e.t);
}

std::vector<TIMELINE_ENTRY> parse_timeline(const std::string& text) {
  std::vector<TIMELINE_ENTRY> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline is still tried. If it was cut off in the middle of writing it
    // does not parse and is dropped; pos then passes the end and the loop stops.
    if (eol == std::string::npos) eol = text.size();
    TIMELINE_ENTRY e;
    if (parse_timeline_line(text.substr(pos, eol - pos), e)) out.push_back(e);
    pos = eol + 1;
  }
  return out;
}

// Goes through the input once, so the "&" of a reference just written is not escaped again. Both
// kinds of quote are replaced, which makes the result usable in attribute values too. Bytes of
// multi-byte UTF-8 characters are copied unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// One decimal is enough for pixel positions and for seconds in tooltips: 123.456 gives "123.5".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The colour of a VM state word.
const char* state_colour(const std::string& s) {
  // Some states appear in two spellings, such as "powered off" and "poweroff", because
  // vm_state_from_log_line returns either a phrase from its table or the word quoted in the log.
  if (s == "running" || s == "restored") return "#4caf50";
  if (s == "paused" || s == "suspended") return "#ffc107";
  if (s == "checkpointing" || s == "saving" || s == "snapshotting" || s == "livesnapshotting")
    return "#2196f3";
  if (s == "restoring") return "#9c27b0";
  if (s == "failed to start" || s == "aborted" || s == "stopped early" || s == "gurumeditation")
    return "#f44336";
  if (s == "powered off" || s == "poweroff" || s == "exited" || s == "removing" ||
      s == "completed" || s == "powering off" || s == "saved")
    return "#78909c";
  return "#b0bec5";  // creating, registering, starting and anything else
}

// A line of the summary table.
std::string row(const std::string& key, const std::string& value) {
  return "<tr><th>" + html_escape(key) + "</th><td>" + html_escape(value) + "</td></tr>\n";
}

// Strings are shown without their JSON quotes; arrays, numbers and booleans appear as compact
// JSON, for example [1,0].
std::string json_value_text(const nlohmann::json& v) {
  if (v.is_null()) return "none";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Records on the body what the browser laid out (the timeline's drawn width and its count of
// state bars), so that a headless browser's DOM dump shows the page really rendered.
const char* const kLayoutNote = R"(<script>
(function () {
  var s = document.getElementById('timeline');
  var r = s.getBoundingClientRect();
  document.body.setAttribute('data-timeline-width', String(Math.round(r.width)));
  document.body.setAttribute('data-vm-states', String(s.querySelectorAll('rect.vm-state').length));
})();
</script>
)";

}  // namespace

std::string render_report_html(const std::vector<TIMELINE_ENTRY>& entries,
                               const nlohmann::json& result, const std::string& title) {
  // Starting at 1 keeps the division t / end valid when there are no entries or all of them are at
  // 0.
  double end = 1;
  double max_cpu = 0;
  for (const auto& e : entries) {
    end = std::max(end, e.t);
    if (e.kind == "sample") max_cpu = std::max(max_cpu, e.cpu);
  }
  if (result.is_object() && result.contains("elapsed") && result["elapsed"].is_number()) {
    // A run can last longer than its last entry, so the time axis reaches at least to the elapsed
    // time.
    end = std::max(end, result["elapsed"].get<double>());
  }
  // The CPU curve is divided by this value; without samples, or with CPU times of zero, it would
  // be a division by zero.
  if (max_cpu <= 0) max_cpu = 1;

  // The 120 units on the left hold the lane names. The plot ends at 960 of 1040, which leaves room
  // for the CPU label, and total_h comes to 400.
  const double left = 120, width = 840, right = left + width;
  const double vm_y = 30, run_y = 70, ev_y = 110, plot_y = 150, plot_h = 200;
  const double total_h = plot_y + plot_h + 50;
  // Maps seconds to a horizontal position. With end = 200, t = 50 gives 120 + 840 * 0.25 = 330.
  // Times outside the range stick to the nearer edge.
  auto x = [&](double t) { return left + width * std::clamp(t / end, 0.0, 1.0); };

  std::string svg;
  svg += "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"1040\" height=\"" +
         num(total_h) + "\" viewBox=\"0 0 1040 " + num(total_h) + "\">\n";
  svg += "<text x=\"10\" y=\"" + num(vm_y + 15) + "\" class=\"lane\">VM state</text>\n";
  svg += "<text x=\"10\" y=\"" + num(run_y + 15) + "\" class=\"lane\">wrapper</text>\n";
  svg += "<text x=\"10\" y=\"" + num(ev_y + 15) + "\" class=\"lane\">events</text>\n";
  svg += "<text x=\"10\" y=\"" + num(plot_y + 15) + "\" class=\"lane\">progress</text>\n";
  svg += "<text x=\"10\" y=\"" + num(plot_y + 32) + "\" class=\"lane cpu-label\">cpu time</text>\n";

  // The VM's states: each lasts until the next state, the end of the wrapper's run, or the end.
  svg += "<g id=\"vm-states\">\n";
  std::string state;
  double since = 0;
  // Draws the open state from since to t and then forgets it. Nothing is drawn when no state is
  // open or when it lasted no time. A bar is at least 1 unit wide, so that a brief state remains
  // visible in a long run.
  auto close_state = [&](double t) {
    if (!state.empty() && t > since) {
      svg += "<rect class=\"vm-state\" data-state=\"" + html_escape(state) + "\" x=\"" +
             num(x(since)) + "\" y=\"" + num(vm_y) + "\" width=\"" +
             num(std::max(1.0, x(t) - x(since))) + "\" height=\"24\" fill=\"" +
             state_colour(state) + "\"><title>" + html_escape(state) + " from " + num(since) +
             " s to " + num(t) + " s</title></rect>\n";
      // Allows 8 units a character, so "running" is labelled only on a bar wider than 56 units;
      // shorter bars still have their tooltip.
      if (x(t) - x(since) > 8.0 * static_cast<double>(state.size())) {
        svg += "<text class=\"state-label\" x=\"" + num(x(since) + 4) + "\" y=\"" +
               num(vm_y + 16) + "\">" + html_escape(state) + "</text>\n";
      }
    }
    state.clear();
  };
  for (const auto& e : entries) {
    if (e.kind == "vm") {
      // The old state must be closed before state and since are overwritten, because close_state
      // reads both.
      close_state(e.t);
      state = e.text;
      since = e.t;
    } else if (e.kind == "exit" || e.kind == "end") {
      close_state(e.t);
    }
  }
  close_state(end);
  svg += "</g>\n";

  // The wrapper's runs.
  svg += "<g id=\"wrapper-runs\">\n";
  // -1 means that no run is open. An "end" that follows an "exit" therefore adds no second bar.
  // Start 0, exit 40, start 50, end 90 gives run 1 from 0 to 40 and run 2 from 50 to 90.
  double run_start = -1;
  int run_no = 0;
  for (const auto& e : entries) {
    if (e.kind == "start") {
      run_start = e.t;
    } else if ((e.kind == "exit" || e.kind == "end") && run_start >= 0) {
      run_no++;
      svg += "<rect class=\"wrapper-run\" x=\"" + num(x(run_start)) + "\" y=\"" + num(run_y) +
             "\" width=\"" + num(std::max(1.0, x(e.t) - x(run_start))) +
             "\" height=\"24\"><title>run " + std::to_string(run_no) + ": " + num(run_start) +
             " s to " + num(e.t) + " s" + (e.kind == "exit" ? ", " + html_escape(e.text) : "") +
             "</title></rect>\n";
      run_start = -1;
    }
  }
  svg += "</g>\n";

  // Requests, snapshots, restores, trickles, restarts and the ending.
  svg += "<g id=\"events\">\n";
  for (const auto& e : entries) {
    // A title element inside an SVG shape is what browsers show as its tooltip. Kinds without a
    // branch below, such as "note" and "vm", get no mark in this lane.
    std::string tip = "<title>" + num(e.t) + " s: " + html_escape(e.text) + "</title>";
    double ex = x(e.t), cy = ev_y + 12;
    if (e.kind == "request") {
      svg += "<path class=\"request\" d=\"M" + num(ex - 6) + " " + num(cy - 8) + " L" +
             num(ex + 6) + " " + num(cy - 8) + " L" + num(ex) + " " + num(cy + 6) + " Z\">" +
             tip + "</path>\n";
    } else if (e.kind == "snapshot") {
      svg += "<path class=\"snapshot\" d=\"M" + num(ex) + " " + num(cy - 8) + " L" +
             num(ex + 7) + " " + num(cy) + " L" + num(ex) + " " + num(cy + 8) + " L" +
             num(ex - 7) + " " + num(cy) + " Z\">" + tip + "</path>\n";
    } else if (e.kind == "restore") {
      svg += "<circle class=\"restore\" cx=\"" + num(ex) + "\" cy=\"" + num(cy) +
             "\" r=\"7\">" + tip + "</circle>\n";
    } else if (e.kind == "trickle") {
      svg += "<circle class=\"trickle\" cx=\"" + num(ex) + "\" cy=\"" + num(cy) +
             "\" r=\"4\">" + tip + "</circle>\n";
    } else if (e.kind == "restart") {
      // Runs from above the VM lane down to the bottom of the plot, so that a restart can be
      // compared with all lanes at once.
      svg += "<line class=\"restart\" x1=\"" + num(ex) + "\" x2=\"" + num(ex) + "\" y1=\"" +
             num(vm_y - 6) + "\" y2=\"" + num(plot_y + plot_h) + "\">" + tip + "</line>\n";
    } else if (e.kind == "end") {
      svg += "<line class=\"ending\" x1=\"" + num(ex) + "\" x2=\"" + num(ex) + "\" y1=\"" +
             num(vm_y - 10) + "\" y2=\"" + num(plot_y + plot_h) + "\">" + tip + "</line>\n";
      // The text is anchored at its end, so it extends to the left of the line and does not run
      // off the page when the ending is at the right edge.
      svg += "<text class=\"ending-label\" x=\"" + num(std::min(ex, right) - 4) + "\" y=\"" +
             num(vm_y - 14) + "\" text-anchor=\"end\">" + html_escape(e.text) + "</text>\n";
    }
  }
  svg += "</g>\n";

  // Progress (0 to 100 %) and CPU time (0 to its largest value), over the same time axis.
  svg += "<rect class=\"plot\" x=\"" + num(left) + "\" y=\"" + num(plot_y) + "\" width=\"" +
         num(width) + "\" height=\"" + num(plot_h) + "\"/>\n";
  std::string progress, cpu;
  for (const auto& e : entries) {
    if (e.kind != "sample") continue;
    double f = std::clamp(e.fraction, 0.0, 1.0);
    // SVG's y grows downwards, hence 1 - f: a fraction of 0.25 lies at 150 + 200 * 0.75 = 300.
    progress += num(x(e.t)) + "," + num(plot_y + plot_h * (1 - f)) + " ";
    cpu += num(x(e.t)) + "," + num(plot_y + plot_h * (1 - e.cpu / max_cpu)) + " ";
  }
  svg += "<polyline id=\"progress\" points=\"" + progress + "\"/>\n";
  svg += "<polyline id=\"cpu\" points=\"" + cpu + "\"/>\n";
  svg += "<text class=\"axis\" x=\"" + num(left - 4) + "\" y=\"" + num(plot_y + 10) +
         "\" text-anchor=\"end\">100%</text>\n";
  svg += "<text class=\"axis\" x=\"" + num(left - 4) + "\" y=\"" + num(plot_y + plot_h) +
         "\" text-anchor=\"end\">0%</text>\n";
  svg += "<text class=\"axis cpu-label\" x=\"" + num(right + 4) + "\" y=\"" + num(plot_y + 10) +
         "\">" + html_escape(format_clock(max_cpu)) + " cpu</text>\n";
  // The time axis: about eight ticks at round steps.
  static const double kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600,
                                  7200, 14400, 28800, 86400};
  // The largest step is the fallback for runs longer than ten days, where no step passes the test
  // below.
  double step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (double s : kSteps) {
    // Takes the smallest step that gives at most 10 intervals. For end = 95, a step of 5 gives 19
    // and is passed over; 10 gives 9.5 and is used, with ticks from 0 to 90.
    if (end / s <= 10) {
      step = s;
      break;
    }
  }
  svg += "<g id=\"time-axis\">\n";
  // The small allowance keeps the last tick when end falls just below a multiple of step through
  // rounding.
  for (double t = 0; t <= end + 1e-9; t += step) {
    svg += "<line class=\"tick\" x1=\"" + num(x(t)) + "\" x2=\"" + num(x(t)) + "\" y1=\"" +
           num(plot_y + plot_h) + "\" y2=\"" + num(plot_y + plot_h + 5) + "\"/>";
    svg += "<text class=\"axis\" x=\"" + num(x(t)) + "\" y=\"" + num(plot_y + plot_h + 20) +
           "\" text-anchor=\"middle\">" + html_escape(format_clock(t)) + "</text>\n";
  }
  svg += "</g>\n</svg>\n";

  // The summary table.
  std::string table = "<table id=\"summary\">\n";
  if (result.is_object()) {
    for (const char* key :
         {"outcome", "status", "finish_message", "restarts", "exit_codes", "fraction_done",
          "cpu_time", "checkpoint_cpu_time", "max_fraction_done", "other_pid", "bytes_sent",
          "bytes_received", "web_graphics_url", "remote_desktop_addr", "registered_vms",
          "vm_name", "vm_left_running", "vm_power_off_error", "elapsed", "slot"}) {
      // The contains test is required: operator[] on a const JSON object has undefined behaviour
      // for a missing key. Absent keys simply get no row.
      if (result.contains(key)) table += row(key, json_value_text(result[key]));
    }
    if (result.contains("trickles") && result["trickles"].is_array()) {
      std::string v;
      for (const auto& t : result["trickles"]) {
        if (t.is_object() && t.contains("variety") && t["variety"].is_string()) {
          v += (v.empty() ? "" : ", ") + t["variety"].get<std::string>();
        }
      }
      // The number counts all elements of the array, while the brackets name those with a text
      // variety, for example "2 (a, b)".
      table += row("trickles", std::to_string(result["trickles"].size()) +
                                   (v.empty() ? "" : " (" + v + ")"));
    }
  } else {
    // Reached when the caller passes null or a document that did not parse.
    table += row("result", "not known (the run did not end normally)");
  }
  table += "</table>\n";

  // The events as a list below, for reading and searching.
  std::string list = "<ol id=\"event-list\">\n";
  for (const auto& e : entries) {
    // Samples are already drawn as curves and would bury the other events in the list.
    if (e.kind == "sample") continue;
    list += "<li data-kind=\"" + html_escape(e.kind) + "\"><span class=\"t\">" +
            html_escape(format_clock(e.t)) + "</span> <span class=\"k\">" + html_escape(e.kind) +
            "</span> " + html_escape(e.text) + "</li>\n";
  }
  list += "</ol>\n";

  // The page is joined from raw literals and the parts built above. kLayoutNote must come after
  // the svg, because its script looks up the timeline element as soon as the browser reaches it.
  std::string page = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>)" + html_escape(title) + R"(</title>
<style>
body { font-family: sans-serif; margin: 20px; color: #222; }
svg text { font-size: 12px; fill: #333; }
.lane { font-weight: bold; }
.state-label { fill: #fff; font-size: 11px; pointer-events: none; }
.wrapper-run { fill: #90a4ae; stroke: #455a64; }
.request { fill: #ff9800; stroke: #e65100; }
.snapshot { fill: #2196f3; stroke: #0d47a1; }
.restore { fill: #9c27b0; stroke: #4a148c; }
.trickle { fill: #009688; }
.restart { stroke: #e91e63; stroke-width: 2; stroke-dasharray: 4 3; }
.ending { stroke: #212121; stroke-width: 2; }
.plot { fill: #fafafa; stroke: #ccc; }
#progress { fill: none; stroke: #4caf50; stroke-width: 2; }
#cpu { fill: none; stroke: #3f51b5; stroke-width: 2; stroke-dasharray: 6 3; }
.cpu-label { fill: #3f51b5; }
.tick { stroke: #999; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: middle; }
table { border-collapse: collapse; margin-top: 16px; }
th, td { border: 1px solid #ddd; padding: 3px 8px; text-align: left; font-size: 13px; }
th { background: #f3f3f3; }
#event-list { font-size: 13px; }
#event-list .t { font-family: monospace; color: #666; }
#event-list .k { font-weight: bold; }
</style></head>
<body>
<h1>)" + html_escape(title) + R"(</h1>
<p class="legend"><span><i style="background:#4caf50"></i>running</span><span><i style="background:#ffc107"></i>paused</span><span><i style="background:#2196f3"></i>snapshot</span><span><i style="background:#9c27b0"></i>restore</span><span><i style="background:#ff9800"></i>request</span><span><i style="background:#e91e63"></i>restart</span><span><i style="background:#009688"></i>trickle-up</span><span><i style="background:#3f51b5"></i>cpu time</span></p>
)" + svg + table + "<h2>Events</h2>\n" + list + kLayoutNote + "</body></html>\n";
  return page;
}

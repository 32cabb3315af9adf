// The readers of VirtualBox's texts: VBoxManage output (machine state, statistics, snapshot
// listing, the "(UUID: " of a disk's registration) and VM log lines (time stamps, guest log
// entries, the process id, the tail cut). The first byte picks the reader, the rest is its text.

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dravik/vm/vbox_helpers.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = fuzz::as_text(data + 1, size - 1);
  std::string_view view(text);
  switch (data[0] % 8) {
    case 0: {
      std::string state;
      if (vbox::parse_vm_state(view, state)) {
        if (state.find('"') != std::string::npos) abort();
        vbox::vm_state_flags(state);
      }
      break;
    }
    case 1: {
      double sum = vbox::sum_statistics_counters(view);
      if (std::isnan(sum)) abort();
      break;
    }
    case 2: {
      auto uuids = vbox::stale_snapshot_uuids(view, data[0] & 8);
      for (const auto& u : uuids) {
        if (u.size() > text.size()) abort();
      }
      break;
    }
    case 3: {
      bool found = false;
      std::string v = vbox::text_after(view, "(UUID: ", ')', &found);
      if (!found && !v.empty()) abort();
      v = vbox::text_after(view, "Name:", '\n');
      break;
    }
    case 4: {
      vbox::LOG_TIMESTAMP ts;
      if (vbox::parse_log_timestamp(view, ts)) vbox::timestamp_later(ts, ts);
      break;
    }
    case 5: {
      vbox::LOG_TIMESTAMP last;
      auto entries = vbox::new_guest_log_entries(view, last);
      for (const auto& e : entries) {
        if (e.rfind("Guest Log:", 0) != 0) abort();
      }
      // A second pass from where the first stopped relays nothing new.
      if (!vbox::new_guest_log_entries(view, last).empty()) abort();
      break;
    }
    case 6: {
      int pid = 0;
      if (vbox::parse_process_id(view, pid) && pid <= 0) abort();
      break;
    }
    default: {
      unsigned int buffer_size = static_cast<unsigned int>(data[0]) * 4;
      std::string t = text;
      vbox::trim_tail_to_line(t, buffer_size);
      if (t.size() > text.size()) abort();
      vbox::contains_any(view, {"VERR_", "Guru Meditation", "WARNING"});
      vbox::snapshot_seconds(static_cast<double>(size) * (data[0] & 1 ? -1e300 : 1e300));
      break;
    }
  }
  return 0;
}

// Trickle-up messages, the graphics and remote desktop announcements, and the trickle-down
// and upload-status side.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/keldo_api.h"
#include "runtime/keldo_internal.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/resolve.h"

using namespace keldo_rt;

namespace {

constexpr size_t kNameMax = 255;

// In standalone mode the buffer and the flag stay as they were. Otherwise both change under one
// lock, so a reader holding that lock finds the finished text once pending is set. dst must have
// room for 256 bytes; a longer src is cut to 255 characters.
void set_address(char* dst, const char* src, std::atomic<bool>& pending) {
  if (state.standalone) return;
  WorkerLock lock;
  snprintf(dst, 256, "%s", src);
  pending = true;
}

}  // namespace

int keldo_send_trickle_up(char* variety, char* text) {
  FILE* f = keldo_fopen(TRICKLE_UP_FILENAME, "wb");
  if (!f) return ERR_FOPEN;
  fprintf(f, "<variety>%s</variety>\n", variety);
  size_t n = strlen(text);
  // Empty text skips fwrite and leaves both counts at 0, so a message that has just a variety
  // still passes as completely written.
  size_t written = n ? fwrite(text, 1, n, f) : 0;
  // The notice follows only a complete file.
  if (fclose(f) || written != n) return ERR_WRITE;
  state.have_new_trickle_up = true;
  return 0;
}

void keldo_web_graphics_url(char* url) {
  set_address(web_graphics_url, url, send_web_graphics_url);
}

void keldo_remote_desktop_addr(char* addr) {
  set_address(remote_desktop_addr, addr, send_remote_desktop_addr);
}

bool keldo_receive_trickle_down(char* buf, int len) {
  // Set before the early return, so a call that finds nothing still records that the application
  // handles trickle-downs.
  state.handle_trickle_downs = true;
  if (!state.have_trickle_down) return false;
  DirScanner dirscan(".");
  std::string name;
  // Every call scans afresh and stops at the first match, so a file still present at the next call
  // can be returned again. A scan without a match clears the flag, which spares later calls the
  // scan until it is set again.
  while (dirscan.scan(name)) {
    if (name.find("trickle_down") != std::string::npos) {
      snprintf(buf, static_cast<size_t>(len), "%s", name.c_str());
      return true;
    }
  }
  state.have_trickle_down = false;
  return false;
}

int keldo_upload_file(std::string& name) {
  std::string physical;
  // The physical name is not used afterwards: resolving serves as a check that fails before a
  // request file is created.
  int retval = keldo_resolve_filename_s(name.c_str(), physical);
  if (retval) return retval;
  std::string request = std::string(UPLOAD_FILE_REQ_PREFIX) + name;
  FILE* f = keldo_fopen(request.c_str(), "w");
  if (!f) return ERR_FOPEN;
  // The request lies in the file's name alone; its content stays empty.
  fclose(f);
  state.have_new_upload_file = true;
  state.handle_trickle_downs = true;
  return 0;
}

int keldo_upload_status(std::string& name) {
  WorkerLock lock;
  for (const UPLOAD_FILE_STATUS& s : state.upload_file_status) {
    if (s.name == name) return s.status;
  }
  return ERR_NOT_FOUND;
}

namespace keldo_rt {

void handle_upload_file_status() {
  char prefix[256];
  static const size_t kPrefixLen = strlen(UPLOAD_FILE_STATUS_PREFIX);
  DirScanner dirscan(".");
  std::string name;
  while (dirscan.scan(name)) {
    if (name.compare(0, kPrefixLen, UPLOAD_FILE_STATUS_PREFIX)) continue;
    // The prefix matched, so name is at least kPrefixLen long and substr cannot throw.
    std::string logical = name.substr(kPrefixLen, kNameMax);
    FILE* f = keldo_fopen(name.c_str(), "r");
    if (!f) {
      fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
              keldo_msg_prefix(prefix, sizeof(prefix)), name.c_str());
      continue;
    }
    char line[kNameMax + 1];
    bool have_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!have_line) line[0] = '\0';
    if (const char* tag = have_line ? strstr(line, "<status>") : nullptr) {
      const char* start = tag + strlen("<status>");
      char* end;
      // strtol reports overflow through errno but does not reset it on success. Base 0 reads
      // "0x10" as 16 and "010" as 8; text without digits leaves end equal to start.
      errno = 0;
      long status = strtol(start, &end, 0);
      if (end != start && !errno && status >= INT_MIN && status <= INT_MAX) {
        // Held for the append alone, so the file is read without the lock.
        std::lock_guard<std::mutex> lock(mutex);
        state.upload_file_status.push_back({logical, static_cast<int>(status)});
        continue;
      }
    }
    fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
            keldo_msg_prefix(prefix, sizeof(prefix)), line);
  }
}

void handle_trickle_down_msg() {
  char buf[MSG_CHANNEL_SIZE];
  if (!app_client_shm->shm->trickle_down.get_msg(buf)) return;
  // The tags are tested independently, since one message may carry both.
  if (strstr(buf, "<have_trickle_down/>")) state.have_trickle_down = true;
  if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

}  // namespace keldo_rt

// What passes between the keldo client and an application: the shared-memory block with its
// eight one-slot message channels, the init data record ("init_data.xml"), and the names of
// the files exchanged in the slot directory.
//
// Thread-safety: a MSG_CHANNEL has one writing and one reading party (two processes, or two
// threads); its full flag is the only synchronisation (stored with release, loaded with
// acquire). APP_INIT_DATA is a plain record: one thread at a time.

#ifndef RUNTIME_APP_IPC_H_
#define RUNTIME_APP_IPC_H_

#include <cstdio>
#include <string>

#include "runtime/host_info.h"
#include "runtime/prefs.h"
#include "runtime/proxy_info.h"

class XML_PARSER;
class MIOFILE;

// Files of the slot directory.
#define INIT_DATA_FILE "init_data.xml"
#define MMAPPED_FILE_NAME "keldo_mmap_file"
#define KELDO_FINISH_CALLED_FILE "keldo_finish_called"
#define TEMPORARY_EXIT_FILE "keldo_temporary_exit"
#define LOCKFILE "keldo_lockfile"
#define TRICKLE_UP_FILENAME "trickle_up.xml"
#define UPLOAD_FILE_REQ_PREFIX "keldo_ufr_"
#define UPLOAD_FILE_STATUS_PREFIX "keldo_ufs_"
#define STDERR_FILE "stderr.txt"

// Sizes of the shared-memory block.
#define MSG_CHANNEL_SIZE 1024
#define SHM_NCHANNELS 8
#define SHM_SIZE (MSG_CHANNEL_SIZE * SHM_NCHANNELS)  // 8192
// Longest message text a channel carries.
#define MSG_CHANNEL_MAX_TEXT (MSG_CHANNEL_SIZE - 2)  // 1022

// One channel: byte 0 is the full flag (0 empty, nonzero a message waits), then the message,
// zero-terminated. The sender writes the text and sets the flag last; the receiver copies the
// text and clears the flag last.
struct MSG_CHANNEL {
  char buf[MSG_CHANNEL_SIZE];

  // If a message waits: copies it into msg (which must hold 1023 bytes; at most 1022
  // characters, always terminated), empties the channel and returns true. Otherwise returns
  // false and leaves msg alone.
  bool get_msg(char* msg);
  // If the channel is empty: stores msg (cut to 1022 characters), marks it full and returns
  // true. Otherwise returns false and changes nothing.
  bool send_msg(const char* msg);
  // Stores msg (cut to 1022 characters) and marks the channel full, replacing a waiting one.
  void send_msg_overwrite(const char* msg);
  // True when a message waits.
  bool has_msg() const;
};

// The block as laid out in memory: eight channels of 1024 bytes, in this order.
struct SHARED_MEM {
  MSG_CHANNEL process_control;  // client -> app: suspend, resume, quit, abort, ...
  MSG_CHANNEL reserved2;
  MSG_CHANNEL reserved3;
  MSG_CHANNEL graphics_info;  // app -> client: web graphics URL, remote desktop address
  MSG_CHANNEL heartbeat;      // client -> app: heartbeat, wss, max_wss, suspend_network
  MSG_CHANNEL app_status;     // app -> client: status reports
  MSG_CHANNEL trickle_up;     // app -> client: trickle-up and upload notices
  MSG_CHANNEL trickle_down;   // client -> app: trickle-down and upload-status notices
};
static_assert(sizeof(SHARED_MEM) == SHM_SIZE, "the block is 8192 bytes");

// A handle on the attached block. Does not own it: the client creates and removes the block,
// and the application keeps it attached until it exits.
struct APP_CLIENT_SHM {
  SHARED_MEM* shm = nullptr;

  // Sets all 8192 bytes of the block to zero.
  void reset_msgs();
};

// Maps the existing file at path, readable and writable, shared. On success *pp is the
// block and the result 0; on any failure *pp is null and the result -144. A file smaller
// than the 8192-byte block is refused (-144) rather than mapped short.
int attach_shmem_mmap(const char* path, void** pp);
// Attaches the existing System V segment for key. 0, -144 (no such segment, or one smaller
// than the 8192-byte block) or -146 (cannot attach). *pp is null on failure.
int attach_shmem(int key, void** pp);

// ---- Init data ----------------------------------------------------------------------------

// Everything the client says about the task. Field names are the tags of "init_data.xml"
// (global_prefs is "<global_preferences>"). Text fields are cut to their size less one.
// The record owns project_preferences (a heap text from malloc, or null).
struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char keldo_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];  // the user's credential: carried, never logged
  int slot;
  int client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_prefs;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;
  int shm_key;
  double wu_cpu_time;

  APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA&);
  APP_INIT_DATA& operator=(const APP_INIT_DATA&);
  ~APP_INIT_DATA();

  // Every field 0, empty or false; gpu_device_num and gpu_opencl_dev_index -1; sub-records
  // cleared, preferences at their defaults. Drops project_preferences without freeing it.
  void clear();
  // Copies every field; project_preferences is duplicated. Copying onto itself does nothing.
  void copy(const APP_INIT_DATA&);
  // Writes the record as "init_data.xml" text. Returns 0.
  int write(FILE* f) const;
};

// Parses an open "init_data.xml" into aid. 0, or -112 (no start tag: aid untouched; input
// ended before the end tag: what was read stays), or the error of the preferences parse.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes aid in the file format. Returns 0.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
// (Re)reads "init_data.xml" of the current directory into the runtime's own record.
// 0, -108 (file absent or not openable) or the parse's error; says why on standard error.
int keldo_parse_init_data_file();

#endif  // RUNTIME_APP_IPC_H_

// The client's side of the shared-memory block: clientsim creates it before the application
// starts and removes what it created when it ends.
//
// Two kinds, as the init data's shm_key tells the application: the file "keldo_mmap_file" in
// the slot (shm_key -1), or a System V segment with a fresh key. The segment lives outside the
// slot, so it is removed on destruction (or by remove()); the mapped file stays in the slot.
#pragma once

#include <string>

#include "runtime/app_ipc.h"
#include "standins/clientsim/options.h"

class SHARED_BLOCK {
 public:
  SHARED_BLOCK() = default;
  ~SHARED_BLOCK();
  SHARED_BLOCK(const SHARED_BLOCK&) = delete;
  SHARED_BLOCK& operator=(const SHARED_BLOCK&) = delete;

  // Creates and maps a zeroed 8192-byte block. 0, or -1 with the reason in error.
  int create(SHM_KIND kind, const std::string& slot_dir, std::string& error);
  // The key to write as shm_key: -1 for the mapped file.
  int key() const { return key_; }
  // The mapped block; null before create().
  SHARED_MEM* mem() const { return mem_; }
  // Zeroes every channel (before each start of the application).
  void reset();
  // Unmaps the block and removes the System V segment. Safe to call more than once.
  void remove();
  // The System V segment id, or -1; for the async-signal-safe emergency removal.
  int segment_id() const { return shmid_; }

 private:
  SHARED_MEM* mem_ = nullptr;
  int key_ = -1;
  int shmid_ = -1;
  bool mapped_file_ = false;
};

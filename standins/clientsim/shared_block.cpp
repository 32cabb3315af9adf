/*
 * Owns the one memory block shared with the application, either a mapped file in the slot or a
 * System V segment. Creation first drops any earlier block, then records the new one in the
 * members and clears its channels; removal undoes whatever those members say exists. Failed
 * creation leaves the object empty.
 */
#include "standins/clientsim/shared_block.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

SHARED_BLOCK::~SHARED_BLOCK() { remove(); }

int SHARED_BLOCK::create(SHM_KIND kind, const std::string& slot_dir, std::string& error) {
  remove();
  if (kind == SHM_KIND::MMAP) {
    std::string path = slot_dir + "/" + MMAPPED_FILE_NAME;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return -1;
    }
    if (ftruncate(fd, SHM_SIZE) != 0) {
      error = "cannot size " + path + ": " + std::strerror(errno);
      close(fd);
      return -1;
    }
    // MAP_SHARED makes writes visible to other processes mapping the file. The mapping stays valid
    // after fd is closed, and errno is saved first because close may change it.
    void* p = mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
      error = "cannot map " + path + ": " + std::strerror(e);
      return -1;
    }
    mem_ = static_cast<SHARED_MEM*>(p);
    mapped_file_ = true;
    key_ = -1;
    reset();
    return 0;
  }

  std::random_device rd;
  // Starting at 1 avoids 0, which is IPC_PRIVATE, and -1, which stands for the mapped file.
  std::uniform_int_distribution<int> pick(1, INT_MAX);
  for (int attempt = 0; attempt < 100; attempt++) {
    int key = pick(rd);
    int id = shmget(key, SHM_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      // IPC_EXCL refuses a key already in use, so another process's segment is never taken over;
      // another key is tried instead.
      if (errno == EEXIST) continue;
      error = std::string("cannot create a System V shared-memory segment: ") +
              std::strerror(errno);
      return -1;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      error = std::string("cannot attach the shared-memory segment: ") + std::strerror(errno);
      // shmid_ is not set yet, so remove() would not know of this segment.
      shmctl(id, IPC_RMID, nullptr);
      return -1;
    }
    mem_ = static_cast<SHARED_MEM*>(p);
    shmid_ = id;
    key_ = key;
    reset();
    return 0;
  }
  error = "no free System V shared-memory key found";
  return -1;
}

void SHARED_BLOCK::reset() {
  if (!mem_) return;
  APP_CLIENT_SHM handle;
  handle.shm = mem_;
  handle.reset_msgs();
}

void SHARED_BLOCK::remove() {
  if (mem_) {
    if (mapped_file_) {
      munmap(mem_, SHM_SIZE);
    } else {
      shmdt(mem_);
    }
    mem_ = nullptr;
  }
  if (shmid_ >= 0) {
    // The system destroys the segment once the last process has detached, so an application still
    // attached keeps its view.
    shmctl(shmid_, IPC_RMID, nullptr);
    shmid_ = -1;
  }
  mapped_file_ = false;
  key_ = -1;
}

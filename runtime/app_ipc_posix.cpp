// Attaching the client's shared block on POSIX: a mapped file or a System V segment.

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/app_ipc.h"
#include "support/error_numbers.h"

int attach_shmem_mmap(const char* path, void** pp) {
  *pp = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat sbuf;
  // A block shorter than the channels would be read and written past its end.
  if (fstat(fd, &sbuf) || sbuf.st_size < static_cast<off_t>(SHM_SIZE)) {
    close(fd);
    return ERR_SHMGET;
  }
  void* p =
      mmap(nullptr, static_cast<size_t>(sbuf.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int attach_shmem(int key, void** pp) {
  *pp = nullptr;
  int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < SHM_SIZE) return ERR_SHMGET;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  *pp = p;
  return 0;
}

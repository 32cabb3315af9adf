// Attaching the client's shared block on Windows: the slot's shared-memory file mapped with
// CreateFileMapping, so the client and the application see the same pages. System V
// segments have no Windows form: a key is refused.

#include <windows.h>

#include <cstdio>
#include <string>

#include "runtime/app_ipc.h"
#include "support/error_numbers.h"
#include "support/windows_path.h"

int attach_shmem_mmap(const char* path, void** pp) {
  *pp = nullptr;
  std::wstring w = windows_wide(path);
  if (w.empty()) return ERR_SHMGET;
  HANDLE file = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ERR_SHMGET;
  LARGE_INTEGER size;
  // A block shorter than the channels would be read and written past its end.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < static_cast<LONGLONG>(SHM_SIZE)) {
    CloseHandle(file);
    return ERR_SHMGET;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  CloseHandle(file);
  if (!mapping) return ERR_SHMGET;
  // The view keeps the mapping (and the file) alive once the handles are closed.
  void* p = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                          static_cast<SIZE_T>(size.QuadPart));
  CloseHandle(mapping);
  if (!p) return ERR_SHMGET;
  *pp = p;
  return 0;
}

int attach_shmem(int, void** pp) {
  *pp = nullptr;
  fprintf(stderr, "attach_shmem: no System V shared memory on Windows\n");
  return ERR_SHMGET;
}

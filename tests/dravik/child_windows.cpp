// A child process for the Windows host's tests: it waits (at most a minute, so it never
// outlives a failed test for long) until it is killed.

#include <windows.h>

int main() {
  Sleep(60 * 1000);
  return 0;
}

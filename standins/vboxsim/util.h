// Small helpers shared by VBoxManage and VBoxHeadless: text, files, paths, UUIDs, time.
//
// Everything here is stateless and thread-safe. Functions report failure by their return value
// and never throw.
#ifndef STANDINS_VBOXSIM_UTIL_H_
#define STANDINS_VBOXSIM_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vboxsim {

// ---- text ----
std::string Trim(std::string_view s);
std::vector<std::string> SplitWhitespace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Strict decimal parsers: the whole text must be the number.
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseUint64(std::string_view s, uint64_t* out);
bool ParseDouble(std::string_view s, double* out);
// "0x80bb0007" or "80bb0007".
bool ParseHex32(std::string_view s, uint32_t* out);
std::string Hex32(uint32_t v);  // "0x80bb0007"
std::string FormatDouble(double v, int precision);
// Glob with '*' and '?' ('*' also matches '/').
bool GlobMatch(std::string_view pattern, std::string_view text);
// One JSON array of strings; bytes that are not valid UTF-8 become \u00XX.
std::string JsonStringArray(const std::vector<std::string>& items);

// ---- files ----
// Reads at most max_bytes; false when the file cannot be opened or read.
bool ReadFile(const std::string& path, std::string* out, size_t max_bytes = 64u << 20);
// Reads the first max_bytes of a file.
bool ReadFileHead(const std::string& path, size_t max_bytes, std::string* out);
// Writes `path`-tmp, flushes it to disk and renames it over `path`, so a reader (or a crash)
// sees either the old or the new contents, never a mix. REQUIRES: one writer of `path` at a
// time (callers hold the home lock).
bool WriteFileAtomic(const std::string& path, const std::string& data, int mode = 0644);
// Appends with one write() on an O_APPEND descriptor: concurrent appenders never interleave.
bool AppendFile(const std::string& path, std::string_view data, int mode = 0644);
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when missing
bool MakeDirs(const std::string& path, int mode = 0755);
bool RemoveFile(const std::string& path);
// Removes the directory when it is empty; false otherwise.
bool RemoveDirIfEmpty(const std::string& path);
bool CopyFile(const std::string& from, const std::string& to);

// Identity of a file's contents as far as the stand-in can tell without reading it.
struct FileIdentity {
  int64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
bool GetFileIdentity(const std::string& path, FileIdentity* id);

// ---- paths ----
// Absolute and lexically normalised (".", ".." and duplicate slashes removed), relative paths
// taken against the current directory; symbolic links are not resolved.
std::string AbsolutePath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// A name usable as one path component: separators and other unsafe characters become '_'.
std::string SanitizeFileName(std::string_view name);
// Directory of the running executable.
std::string ExecutableDir();

// ---- identifiers and time ----
std::string NewUuid();
// Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces; lower-cases it.
bool NormalizeUuid(std::string_view text, std::string* uuid);
uint64_t RandomU64();
double WallSeconds();       // since the epoch
double MonotonicSeconds();  // steady clock
// "2026-12-22T16:00:00.000000000" (UTC); with_z appends "Z".
std::string IsoTime(double wall_seconds, bool with_z = false);
// "16:00:00.123456" local time of day.
std::string TimeOfDay(double wall_seconds);
void SleepSeconds(double seconds);

// ---- processes ----
// Start time of a live process in clock ticks since boot; 0 when it does not exist or is a
// zombie. Together with the pid it identifies one process across pid reuse.
uint64_t ProcessStartTicks(int pid);
bool ProcessAlive(int pid, uint64_t start_ticks);
// Closes every descriptor from `first` upwards.
void CloseDescriptorsFrom(int first);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_UTIL_H_

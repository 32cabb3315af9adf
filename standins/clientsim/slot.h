// The task's slot directory: where it is, and the job's files put into it.
#pragma once

#include <string>
#include <vector>

// Creates a fresh directory "clientsim-XXXXXX" under $TMPDIR (or /tmp). 0, or -1 with error.
int make_temp_slot(std::string& dir, std::string& error);
// Creates dir (and its parents) if missing and makes it absolute. 0, or -1 with error.
int ensure_slot(std::string& dir, std::string& error);

// VM media (.vdi .vmdk .vhd .iso .img, any case): VirtualBox opens them by name and writes
// them, so they are always copied, also with soft links.
bool is_media_file(const std::string& name);

// Puts every regular file of job_dir (symbolic links followed; sub-directories skipped) into
// slot: a copy, or with links a soft-link file naming the absolute source. A file the slot
// already has is left alone (a slot being continued keeps its state). One line per file, or
// per thing skipped, is appended to notes. 0, or -1 with error.
int populate_slot(const std::string& job_dir, const std::string& slot, bool links,
                  std::vector<std::string>& notes, std::string& error);

// The absolute form of path (resolved when it exists), or path itself.
std::string absolute_path(const std::string& path);
// The last component of path ("/a/b/" gives "b").
std::string basename_of(const std::string& path);

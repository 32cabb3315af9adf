// Guest writes into a shared folder. The guest names files relative to the folder; the host
// side never leaves the folder's host path: absolute names and ".." are refused, and no
// symbolic link is followed on the way (a link placed in the folder cannot redirect a write).
#ifndef STANDINS_VBOXSIM_SHARED_FOLDER_H_
#define STANDINS_VBOXSIM_SHARED_FOLDER_H_

#include <string>
#include <string_view>

namespace vboxsim {

// Replaces (atomically, by rename) or appends to `name` inside `root`. Subdirectories must
// exist. False when the name is unsafe or the file cannot be written.
bool SharedFolderWrite(const std::string& root, std::string_view name, std::string_view data,
                       bool append);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_SHARED_FOLDER_H_

// Resolution of logical file names in the slot directory. A logical name is either the real
// file or a soft-link file whose first line holds a "<soft_link>" element with the real path
// as its text (written by the client).

#ifndef SUPPORT_RESOLVE_H_
#define SUPPORT_RESOLVE_H_

#include <string>

// physical := the path the logical name stands for (cut to len - 1 characters): the soft
// link's text, or logical itself when logical is a symbolic link, cannot be opened (for
// example does not exist yet) or holds no "<soft_link>" element in its first line (at most 511
// characters). 0, or -116 (ERR_NULL) when logical is null.
int keldo_resolve_filename(const char* logical, char* physical, int len);

// The same into a string without length limit.
int keldo_resolve_filename_s(const char* logical, std::string& physical);

#endif  // SUPPORT_RESOLVE_H_

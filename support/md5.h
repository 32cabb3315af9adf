// MD5 digests (RFC 1321) rendered as 32 lowercase hexadecimal digits. Any thread.

#ifndef SUPPORT_MD5_H_
#define SUPPORT_MD5_H_

#include <string>

// out (at least 33 bytes) := the hex digest of len bytes at data, NUL-terminated. Returns 0.
int md5_block(const unsigned char* data, int len, char* out);

// The same digest text as a string.
std::string md5_string(const unsigned char* data, int len);
std::string md5_string(const std::string& data);

#endif  // SUPPORT_MD5_H_

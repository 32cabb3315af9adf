// MD5 message digest as defined in RFC 1321.

#include "support/md5.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Md5State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// Per-round shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|).
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// n must lie between 1 and 31, because a 32-bit shift by 32 is undefined; the values in kShift run
// from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into s. The result depends on what s already holds, so blocks must be
// passed in message order.
void transform(Md5State& s, const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    // Builds each word low byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201. The casts keep the shift by 24 out of signed arithmetic.
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int k;
    if (i < 16) {
      f = (b & c) | (~b & d);
      k = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each round visits all 16 words once in its own order; here i = 16, 17, 18 give k = 1, 6,
      // 11.
      k = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      k = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      k = (7 * i) % 16;
    }
    // The old d must be saved before the shuffle overwrites it, and b changes last because d = c
    // and c = b need the earlier values.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + x[k], kShift[i]);
    a = t;
  }
  s.a += a;
  s.b += b;
  s.c += c;
  s.d += d;
}

}  // namespace

int md5_block(const unsigned char* data, int len, char* out) {
  Md5State s;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  // Whole blocks are hashed in place and only the remainder is copied: n = 130 gives full = 128
  // and rest = 2.
  size_t full = n - n % 64;
  for (size_t off = 0; off < full; off += 64) transform(s, data + off);

  // Padding: a 1 bit, zeros up to 56 bytes mod 64, then the bit length, little-endian.
  unsigned char tail[128] = {};
  size_t rest = n - full;
  // With nothing left over the copy is skipped, so data may be null when len is 0.
  if (rest) memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 bytes after the rest. A rest of 55 just fills one
  // block (55 + 1 + 8 = 64); 56 needs a second.
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t off = 0; off < tail_len; off += 64) transform(s, tail + off);

  const uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int w = 0; w < 4; w++) {
    for (int i = 0; i < 4; i++) {
      // Size 3 covers two digits and a NUL, which the next pair overwrites; the last NUL lands in
      // out[32].
      snprintf(out + 8 * w + 2 * i, 3, "%02x", (words[w] >> (8 * i)) & 0xff);
    }
  }
  return 0;
}

std::string md5_string(const unsigned char* data, int len) {
  char out[33];
  md5_block(data, len, out);
  return out;
}

std::string md5_string(const std::string& data) {
  return md5_string(reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
}

/*
 * Compares MD5 digests with known values through both entry points: md5_string, which returns the
 * hex text, and md5_block, which writes it to the caller's buffer. The inputs cover short texts,
 * lengths near the block boundary, and binary data.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The test suite of RFC 1321, appendix A.5, plus lengths around the padding boundaries.
TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_string(reinterpret_cast<const unsigned char*>(c.input),
                         static_cast<int>(strlen(c.input))),
              c.digest)
        << c.input;
    // 32 hexadecimal digits and the terminating NUL.
    char out[33];
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(c.input),
                        static_cast<int>(strlen(c.input)), out),
              0);
    EXPECT_STREQ(out, c.digest);
  }
}

// Padding adds one byte and an 8-byte length: 55 + 9 = 64 just fills a block, while 56 + 9 = 65
// spills into another.
TEST(Md5, PaddingBoundariesAndBinaryData) {
  // Lengths 55, 56 and 64 take one, two and two final blocks.
  EXPECT_EQ(md5_string(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(md5_string(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(md5_string(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
  // The explicit length keeps the leading NUL from ending the string at once.
  EXPECT_EQ(md5_string(std::string("\0\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
  std::string all_bytes;
  // 10240 bytes, or 160 full blocks, with each byte value present.
  for (int i = 0; i < 256 * 40; i++) all_bytes += static_cast<char>(i % 256);
  EXPECT_EQ(md5_string(all_bytes), "c3cd26e07e555c0116db237fbc06d99c");
}

}  // namespace

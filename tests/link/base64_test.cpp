#include "link/base64.h"

#include <gtest/gtest.h>

namespace kh {
namespace {

// Errors that pass the decoder's reason on show the peer where its text broke, by byte value
// and offset; the plain decoder refuses exactly the same texts.
TEST(Base64, RefusalsSayWhereAndWhy) {
  struct Case {
    std::string text;
    std::string decoded;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"QUJDQQ==", "ABCA", ""},
      {"QUJ=", "", "invalid last symbol 74 at offset 2"},
      {"QR==", "", "invalid last symbol 82 at offset 1"},
      {"QUI", "", "invalid length 3"},
      {"QUJDQ", "", "invalid length 5"},
      {"QUJDQQ=", "", "invalid length 7"},
      {"QU=D", "", "invalid padding at offset 2"},
      {"Q===", "", "invalid padding at offset 1"},
      {"=QUJ", "", "invalid padding at offset 0"},
      {"QUJD====", "", "invalid padding at offset 4"},
      {"QUJD\n", "", "invalid byte 10 at offset 4"},
      {"QUJD QUJD", "", "invalid byte 32 at offset 4"},
      {std::string("QU\xff") + "D", "", "invalid byte 255 at offset 2"},
      {"QU-_", "", "invalid byte 45 at offset 2"},
  };
  for (const auto& c : cases) {
    auto checked = base64_decode_checked(c.text);
    auto plain = base64_decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.text << ": " << checked.error();
      EXPECT_EQ(*checked, c.decoded);
      EXPECT_EQ(plain, std::optional<std::string>(c.decoded)) << c.text;
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error(), c.error) << c.text;
      EXPECT_FALSE(plain) << c.text;
    }
  }
  for (std::size_t n = 0; n < 7; ++n) {
    const std::string bytes(n, '\xA5');
    EXPECT_EQ(base64_decode(base64_encode(bytes)), std::optional<std::string>(bytes)) << n;
  }
}

}  // namespace
}  // namespace kh

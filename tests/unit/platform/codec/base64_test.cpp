#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"

namespace zz::codec {
namespace {

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  // Missing padding, bad length, characters outside the alphabet (URL-safe ones and whitespace
  // included), padding in the middle, and trailing bits that are not zero.
  for (std::string_view bad : {"Zg", "Zm9", "Zg=", "Zm9v\n", "Zm 9v", "-_-_", "Zg==Zg==", "Zh==", "Zm9=", "====", "A==="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Hex, RoundTripsAndRefusesOddOrForeignDigits) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x1f\xab\xff", 4)), "001fabff");
  EXPECT_EQ(hex_decode("001FabfF"), std::string("\x00\x1f\xab\xff", 4));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace zz::codec

#include <gtest/gtest.h>

#include <random>
#include <string>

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

// Long texts decode in wide groups, their tails quad by quad: every length round-trips, and any
// byte outside the alphabet is refused wherever it falls, in a group or in the tail.
TEST(Base64, LongTextsRoundTripAndRefuseAForeignByteAnywhere) {
  std::mt19937 random(7);
  for (std::size_t length : {0, 1, 2, 3, 23, 24, 25, 47, 48, 100, 767, 768, 16384}) {
    std::string plain(length, '\0');
    for (char& c : plain) c = static_cast<char>(random());
    const std::string text = base64_encode(plain);
    EXPECT_EQ(base64_decode(text), plain) << length;
  }
  std::string plain(300, '\0');
  for (char& c : plain) c = static_cast<char>(random());
  const std::string text = base64_encode(plain);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t at : {0, 1, 31, 32, 33, 63, 200, 350, 390, 395}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = text;
      changed[at] = static_cast<char>(byte);
      const auto decoded = base64_decode(changed);
      const bool in_alphabet = alphabet.find(static_cast<char>(byte)) != std::string_view::npos;
      ASSERT_EQ(decoded.has_value(), in_alphabet) << "byte " << byte << " at " << at;
      if (decoded) {
        EXPECT_EQ(base64_encode(*decoded), changed) << "byte " << byte << " at " << at;
      }
    }
  }
}

TEST(Hex, RoundTripsAndRefusesOddOrForeignDigits) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x1f\xab\xff", 4)), "001fabff");
  EXPECT_EQ(hex_decode("001FabfF"), std::string("\x00\x1f\xab\xff", 4));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace zz::codec

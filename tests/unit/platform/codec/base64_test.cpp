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

// The check accepts exactly what the decoder accepts.
TEST(Base64, CheckAgreesWithTheDecoderOnCraftedTexts) {
  const std::string wide(96, 'A');
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"Zg==", true}, {"Zm8=", true}, {"Zm9v", true}, {"//79", true}, {"+/+/", true},
      {"Zg", false}, {"Zm9", false}, {"Zg=", false}, {"Zm9v\n", false}, {"Zm 9v", false}, {"-_-_", false},
      {"Zg==Zg==", false}, {"Zh==", false}, {"Zm9=", false}, {"====", false}, {"A===", false}, {"A=A=", false},
      {"=AAA", false}, {"AA=A", false}, {"AAA=", true}, {"AB==", false}, {"AQ==", true}, {"AAE=", true},
      {"AAF=", false},
      {wide, true}, {wide + "Zg==", true}, {wide + "Zh==", false}, {wide + "=AAA", false},
      {"Zg==" + wide, false}, {wide.substr(0, 40) + "=" + wide.substr(41), false},
      {wide.substr(0, 64) + "\x80" + wide.substr(65), false}, {wide.substr(0, 95) + "\xff", false}};
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(base64_decodes(text), accepted) << text;
    EXPECT_EQ(base64_decode(text).has_value(), accepted) << text;
  }
}

// Random texts, mostly valid base64 of every length with one or two characters changed into a
// foreign byte, padding or another digit, in the wide groups, the tail and the last quad.
TEST(Base64, CheckAgreesWithTheDecoderOnRandomTexts) {
  std::mt19937 random(11);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t refused = 0;
  std::size_t total = 0;
  for (std::size_t length = 0; length < 400; ++length) {
    for (int round = 0; round < 40; ++round) {
      std::string plain(length, '\0');
      for (char& c : plain) c = static_cast<char>(random());
      std::string text = base64_encode(plain);
      const int changes = static_cast<int>(random() % 3);
      for (int k = 0; k < changes && !text.empty(); ++k) {
        const std::size_t at = random() % text.size();
        switch (random() % 4) {
          case 0: text[at] = static_cast<char>(random()); break;
          case 1: text[at] = '='; break;
          case 2: text[at] = alphabet[random() % 64]; break;
          default: text.erase(at, 1); break;
        }
      }
      const bool decodes = base64_decode(text).has_value();
      ASSERT_EQ(base64_decodes(text), decodes) << text;
      refused += decodes ? 0 : 1;
      ++total;
    }
  }
  // Both answers were tried often.
  EXPECT_GT(refused, total / 4);
  EXPECT_LT(refused, total * 3 / 4);
  // Every byte at positions across the wide groups, their edges and the tail of a 16 KiB block.
  std::string plain(12288, '\0');
  for (char& c : plain) c = static_cast<char>(random());
  const std::string text = base64_encode(plain);
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{64},
                         std::size_t{4095}, text.size() - 36, text.size() - 5, text.size() - 4, text.size() - 1}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = text;
      changed[at] = static_cast<char>(byte);
      ASSERT_EQ(base64_decodes(changed), base64_decode(changed).has_value()) << "byte " << byte << " at " << at;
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

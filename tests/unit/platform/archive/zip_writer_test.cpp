#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/archive/zip_writer.hpp"

namespace zz::archive {
namespace {

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

std::string inflate_raw(const std::string& in, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::vector<ZipEntry> sample_entries() {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::vector<ZipEntry> entries{{"Dockerfile", "FROM x\n", 0644}, {"ridivo", noise, 0755}, {"empty", "", 0644}};
  for (int k = 0; k < 40; ++k) entries.push_back({"dir/f" + std::to_string(k), std::string(1000 + k * 97, 'a' + k % 26), 0644});
  entries.push_back({"caf\xC3\xA9.txt", "non-ASCII name", 0644});
  return entries;
}

TEST(ZipWriter, LocalHeadersCarryEverythingAndNoExtras) {
  auto zip = write_zip({{"a.txt", "hello hello hello", 0640}, {"caf\xC3\xA9", "x", 0751}});
  ASSERT_TRUE(zip.has_value());
  const std::string& z = *zip;
  ASSERT_EQ(u32_at(z, 0), 0x04034b50u);
  EXPECT_EQ(u16_at(z, 4), 20);        // version needed
  EXPECT_EQ(u16_at(z, 6), 0);         // flags: no data descriptor, ASCII name
  EXPECT_EQ(u16_at(z, 8), 8);         // deflate
  EXPECT_EQ(u16_at(z, 10), 0);        // 00:00:00
  EXPECT_EQ(u16_at(z, 12), 0x21);     // 1980-01-01
  EXPECT_EQ(u32_at(z, 14), crc32(0, reinterpret_cast<const Bytef*>("hello hello hello"), 17));
  EXPECT_EQ(u32_at(z, 22), 17u);
  EXPECT_EQ(u16_at(z, 28), 0);        // no extra field
  const std::size_t second = 30 + 5 + u32_at(z, 18);
  ASSERT_EQ(u32_at(z, second), 0x04034b50u);
  EXPECT_EQ(u16_at(z, second + 6), 1 << 11);  // the UTF-8 name flag, on the non-ASCII name only
  EXPECT_EQ(inflate_raw(z.substr(30 + 5, u32_at(z, 18)), 17), "hello hello hello");
  const std::size_t central = u32_at(z, z.size() - 6);
  ASSERT_EQ(u32_at(z, central), 0x02014b50u);
  EXPECT_EQ(u16_at(z, central + 4), (3 << 8) | 20);               // made by Unix
  EXPECT_EQ(u32_at(z, central + 38), (0100640u) << 16);           // regular file, mode bits
  EXPECT_EQ(u16_at(z, central + 30), 0);                          // no extra
  EXPECT_EQ(u16_at(z, z.size() - 12), 2);                         // entries
}

TEST(ZipWriter, SameBytesWhateverTheThreadCount) {
  auto one = write_zip(sample_entries(), {.threads = 1});
  auto four = write_zip(sample_entries(), {.threads = 4});
  auto many = write_zip(sample_entries(), {.threads = 16});
  ASSERT_TRUE(one && four && many);
  EXPECT_EQ(*one, *four);
  EXPECT_EQ(*one, *many);
}

TEST(ZipWriter, FarOffsetsGetZip64EndRecords) {
  auto zip = write_zip(sample_entries(), {.threads = 2, .offset_limit = 1000});
  ASSERT_TRUE(zip.has_value());
  const std::string& z = *zip;
  // The classic end record points on to the zip64 locator and record.
  EXPECT_EQ(u32_at(z, z.size() - 22), 0x06054b50u);
  EXPECT_EQ(u32_at(z, z.size() - 6), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(z, z.size() - 42), 0x07064b50u);
  const std::size_t end64 = u32_at(z, z.size() - 34);
  EXPECT_EQ(u32_at(z, end64), 0x06064b50u);
  const std::size_t central = u32_at(z, end64 + 48);
  // The first entry sits at offset 0 and keeps its plain offset; a far one has 0xFFFFFFFF and the extra.
  EXPECT_EQ(u16_at(z, central + 30), 0);
  std::size_t at = central;
  for (int k = 0; k < 3; ++k) at += 46 + u16_at(z, at + 28) + u16_at(z, at + 30);
  EXPECT_EQ(u32_at(z, at + 42), 0xFFFFFFFFu);
  EXPECT_EQ(u16_at(z, at + 30), 12);
  EXPECT_EQ(u16_at(z, at + 46 + u16_at(z, at + 28)), 1);
}

TEST(ZipWriter, RefusesANameTheFormatCannotHold) {
  auto zip = write_zip({{"ok", "x", 0644}, {std::string(70000, 'n'), "x", 0644}});
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().entry, std::string(70000, 'n'));
  EXPECT_EQ(zip.error().description, "the entry name is 70000 bytes, over the zip format's 65535");
}

}  // namespace
}  // namespace zz::archive

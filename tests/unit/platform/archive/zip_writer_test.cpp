/*
 * Checks write_zip's output field by field against the zip layout, inflates its data with raw
 * zlib, and builds the same entries under different thread counts, read-ahead allowances, helper
 * pools and content sources, expecting identical bytes every time. Entries either hold their data
 * or, after stream_entry, hand it out through an open callback returning a ChunkReader. A shared
 * counter tallies those opens, and the content observer reports each entry's start and chunks.
 * Failures come back naming the entry, a description and whether reading failed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/archive/zip_writer.hpp"

namespace zz::archive {
namespace {

// Reads a little-endian 32-bit field from the top byte down: bytes 01 02 03 04 give 0x04030201.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Inflates a raw deflate stream, with no zlib header or trailer as windowBits -15 asks, into
// exactly size bytes. The check fails unless the stream ends within them.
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

// A fixed seed makes every call return equal entries, which the comparisons between separate
// write_zip calls rely on. The entries are random bytes deflate cannot shrink, an empty entry, 40
// compressible entries of growing size and a UTF-8 name.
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
  // The CRC-32 of the uncompressed bytes is at 14 and their size at 22; the compressed size at 18
  // is used below to step over the data.
  EXPECT_EQ(u32_at(z, 14), crc32(0, reinterpret_cast<const Bytef*>("hello hello hello"), 17));
  EXPECT_EQ(u32_at(z, 22), 17u);
  EXPECT_EQ(u16_at(z, 28), 0);        // no extra field
  // The next local header follows the 30 fixed bytes, the 5-byte name and the compressed data.
  const std::size_t second = 30 + 5 + u32_at(z, 18);
  ASSERT_EQ(u32_at(z, second), 0x04034b50u);
  EXPECT_EQ(u16_at(z, second + 6), 1 << 11);  // the UTF-8 name flag, on the non-ASCII name only
  EXPECT_EQ(inflate_raw(z.substr(30 + 5, u32_at(z, 18)), 17), "hello hello hello");
  // With no archive comment, the end record is the last 22 bytes, and the central directory's
  // offset starts 6 bytes from the end.
  const std::size_t central = u32_at(z, z.size() - 6);
  ASSERT_EQ(u32_at(z, central), 0x02014b50u);
  EXPECT_EQ(u16_at(z, central + 4), (3 << 8) | 20);               // made by Unix
  // The high 16 bits of the external attributes hold the Unix mode, file type included.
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

// An offset_limit of 1000 makes every entry past offset 1000 count as far, so the zip64 records
// appear in an archive this small.
TEST(ZipWriter, FarOffsetsGetZip64EndRecords) {
  auto zip = write_zip(sample_entries(), {.threads = 2, .offset_limit = 1000});
  ASSERT_TRUE(zip.has_value());
  const std::string& z = *zip;
  // The classic end record points on to the zip64 locator and record.
  EXPECT_EQ(u32_at(z, z.size() - 22), 0x06054b50u);
  EXPECT_EQ(u32_at(z, z.size() - 6), 0xFFFFFFFFu);
  // The 20-byte zip64 locator sits just before the 22-byte end record. Its pointer to the zip64
  // end record is read 8 bytes in, low half only.
  EXPECT_EQ(u32_at(z, z.size() - 42), 0x07064b50u);
  const std::size_t end64 = u32_at(z, z.size() - 34);
  EXPECT_EQ(u32_at(z, end64), 0x06064b50u);
  // The zip64 end record keeps the central directory's offset 48 bytes in.
  const std::size_t central = u32_at(z, end64 + 48);
  // The first entry sits at offset 0 and keeps its plain offset; a far one has 0xFFFFFFFF and the extra.
  EXPECT_EQ(u16_at(z, central + 30), 0);
  std::size_t at = central;
  // Each central header is 46 fixed bytes plus its name and extra, so three steps reach the fourth
  // entry, dir/f0, which lies far past offset 1000 behind the 300000 noise bytes.
  for (int k = 0; k < 3; ++k) at += 46 + u16_at(z, at + 28) + u16_at(z, at + 30);
  EXPECT_EQ(u32_at(z, at + 42), 0xFFFFFFFFu);
  // The 12 bytes of extra are a tag, a length and the 8-byte offset; tag 1 marks the zip64
  // extended information.
  EXPECT_EQ(u16_at(z, at + 30), 12);
  EXPECT_EQ(u16_at(z, at + 46 + u16_at(z, at + 28)), 1);
}

TEST(ZipWriter, RefusesANameTheFormatCannotHold) {
  // A 70000-byte name cannot fit the 16-bit name length, so the whole call fails and names that
  // entry, though the first entry was fine.
  auto zip = write_zip({{"ok", "x", 0644}, {std::string(70000, 'n'), "x", 0644}});
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().entry, std::string(70000, 'n'));
  EXPECT_EQ(zip.error().description, "the entry name is 70000 bytes, over the zip format's 65535");
}

// The entry with its content read through `open`, counting the opens.
void stream_entry(ZipEntry& e, std::shared_ptr<int> opens) {
  // The size is taken before the data moves into the callback below. Each open copies content into
  // a new reader with its own position, so every open starts from the first byte.
  e.size = e.data.size();
  e.open = [content = std::move(e.data), opens]() -> Expected<ChunkReader, std::string> {
    ++*opens;
    // Odd read sizes, so that chunks never line up with the writer's.
    return ChunkReader([content, at = std::size_t{0}](char* buffer, std::size_t capacity) mutable
                       -> Expected<std::size_t, std::string> {
      // At most 77777 bytes per call, and 0 once content is used up.
      const std::size_t n = std::min({capacity, content.size() - at, std::size_t{77777}});
      std::memcpy(buffer, content.data() + at, n);
      at += n;
      return n;
    });
  };
  // The data is cleared after the move, so write_zip can only get the bytes through open.
  e.data.clear();
}

std::vector<ZipEntry> streamed(std::vector<ZipEntry> entries, std::shared_ptr<int> opens) {
  for (ZipEntry& e : entries) stream_entry(e, opens);
  return entries;
}

// Puts 3 MiB of noise at index 5, shifting dir/f2 to index 6, and 2 MiB of text last, so read
// entries outgrow the read-ahead allowances used below.
std::vector<ZipEntry> large_entries() {
  std::vector<ZipEntry> entries = sample_entries();
  std::mt19937 rng(11);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  entries.insert(entries.begin() + 5, ZipEntry{"big/noise", noise, 0644});
  entries.push_back({"big/text", std::string(2 << 20, 't') + "end", 0644});
  return entries;
}

TEST(ZipWriter, ReadEntriesGiveTheBytesOfHeldOnesAndTheObserverSeesEachInOrder) {
  const auto held = write_zip(large_entries(), {.threads = 1});
  ASSERT_TRUE(held);
  for (unsigned threads : {1u, 3u, 8u}) {
    auto opens = std::make_shared<int>(0);
    std::vector<std::string> seen;
    std::vector<std::size_t> order;
    ZipOptions options{.threads = threads};
    options.ahead_bytes = 300 * 1024;  // the reader stalls often
    // An empty chunk marks the start of entry k and later chunks are its bytes, so order records
    // the starts and seen rebuilds each entry.
    options.content = [&](std::size_t k, std::string_view chunk) {
      if (chunk.empty()) {
        order.push_back(k);
        seen.emplace_back();
      } else {
        seen.back().append(chunk);
      }
    };
    auto zip = write_zip(streamed(large_entries(), opens), std::move(options));
    ASSERT_TRUE(zip) << zip.error().description;
    EXPECT_EQ(*zip, *held) << threads;
    // Every entry is opened exactly once, whatever the thread count.
    EXPECT_EQ(*opens, static_cast<int>(large_entries().size()));
    const auto expected = large_entries();
    ASSERT_EQ(order.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(order[k], k);
      EXPECT_EQ(seen[k], expected[k].data) << expected[k].name;
    }
  }
}

TEST(ZipWriter, RandomShapesAllowancesAndThreadCountsAgreeWithOneThread) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 16; ++round) {
    std::vector<ZipEntry> entries;
    const int count = 2 + static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) {
      // Sizes include empty and one-byte entries and straddle 65536 and 262144.
      const std::size_t sizes[] = {0, 1, 1000, 65535, 65537, 262144, 262145, 300000};
      std::string data(sizes[rng() % std::size(sizes)], '\0');
      const bool noisy = rng() % 2;
      for (char& c : data) c = static_cast<char>(noisy ? rng() : 'a' + rng() % 3);
      entries.push_back({"e" + std::to_string(k), std::move(data), 0644});
    }
    // write_zip takes the entries, so the one-thread run gets a copy.
    auto copy = entries;
    const auto one = write_zip(std::move(copy), {.threads = 1});
    ZipOptions options{.threads = 2 + static_cast<unsigned>(rng() % 7)};
    options.ahead_bytes = 1 + rng() % (1 << 20);
    auto opens = std::make_shared<int>(0);
    for (ZipEntry& e : entries) {
      if (rng() % 3) stream_entry(e, opens);  // some read, some held
    }
    const auto many = write_zip(std::move(entries), std::move(options));
    ASSERT_TRUE(one && many);
    EXPECT_EQ(*many, *one) << round;
  }
}

TEST(ZipWriter, HelpersThatNeverStartLeaveTheCallerToDoItAll) {
  const auto held = write_zip(large_entries(), {.threads = 1});
  ZipOptions options{.threads = 4};
  options.ahead_bytes = 100 * 1024;
  std::vector<std::function<void()>> parked;  // a pool that runs nothing until the call is over
  // spawn receives the helper jobs. Parking them leaves all the work to the calling thread, and
  // the bytes must still match.
  options.spawn = [&](std::function<void()> job) { parked.push_back(std::move(job)); };
  auto zip = write_zip(streamed(large_entries(), std::make_shared<int>(0)), std::move(options));
  ASSERT_TRUE(held && zip);
  EXPECT_EQ(*zip, *held);
  EXPECT_EQ(parked.size(), 4u);
  for (auto& job : parked) job();  // late helpers find nothing left and return
}

TEST(ZipWriter, AReaderFailureNamesItsEntryAndNothingAfterItIsOpened) {
  for (unsigned threads : {1u, 4u}) {
    auto opens = std::make_shared<int>(0);
    auto entries = streamed(large_entries(), opens);
    // Index 6 is dir/f2 after the insert in large_entries. Its open fails without bumping the
    // counter, so 6 opens mean indexes 0 to 5 only, and nothing past the failing entry is opened
    // even with four threads.
    entries[6].open = [] { return Expected<ChunkReader, std::string>(unexpected(std::string("could not read f1: gone"))); };
    auto zip = write_zip(std::move(entries), {.threads = threads});
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().entry, "dir/f2");
    EXPECT_EQ(zip.error().description, "could not read f1: gone");
    EXPECT_TRUE(zip.error().reading);
    EXPECT_EQ(*opens, 6);
  }
}

TEST(ZipWriter, AContentLongerOrShorterThanItsSizeIsRefused) {
  for (std::int64_t change : {-1, 1}) {
    auto entries = streamed(large_entries(), std::make_shared<int>(0));
    // big/noise declares one byte fewer or more than its reader gives; that is reported as a
    // content error, not a reading one.
    entries[5].size = static_cast<std::uint64_t>(static_cast<std::int64_t>(entries[5].size) + change);
    auto zip = write_zip(std::move(entries), {.threads = 4});
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().entry, "big/noise");
    EXPECT_FALSE(zip.error().reading);
    EXPECT_NE(zip.error().description.find("changed size while it was read"), std::string::npos);
  }
}

}  // namespace
}  // namespace zz::archive

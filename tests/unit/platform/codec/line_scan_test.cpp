#include <gtest/gtest.h>

#include <string>

#include "platform/codec/line_scan.hpp"

namespace zz::codec {
namespace {

// The byte-at-a-time meaning the block scans must keep.
std::size_t plain_scan(std::string_view text, std::size_t from, bool& non_ascii) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') return i;
    if (static_cast<unsigned char>(text[i]) & 0x80) non_ascii = true;
  }
  return text.size();
}

// Every length across a few blocks, the line end (LF, CR or none) and a high byte each at every
// place, and starts inside the first blocks: the block scans agree with the plain one on where the
// line ends and on whether a high byte came before it.
TEST(FindLineEnd, AgreesWithAByteAtATimeScanAcrossBlockEdges) {
  for (std::size_t size = 0; size <= 160; size += 1) {
    for (std::size_t end = 0; end <= size; ++end) {
      for (const char mark : {'\n', '\r'}) {
        for (std::size_t high = 0; high <= size; high += 7) {
          std::string text(size, 'A');
          if (high < size) text[high] = static_cast<char>(0xC3);
          if (end < size) text[end] = mark;
          for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{33}}) {
            if (from > size) continue;
            bool expected_flag = false, flag = false;
            const std::size_t expected = plain_scan(text, from, expected_flag);
            ASSERT_EQ(find_line_end(text, from, flag), expected) << size << " " << end << " " << high << " " << from;
            ASSERT_EQ(flag, expected_flag) << size << " " << end << " " << high << " " << from;
          }
        }
      }
    }
  }
}

TEST(FindLineEnd, LeavesASetFlagSet) {
  bool flag = true;
  EXPECT_EQ(find_line_end("plain\n", 0, flag), 5u);
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace zz::codec

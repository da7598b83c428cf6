// The archive bytes are part of what a sync sends and what a daemon already holds: a change of
// writer must leave them exactly as they were. The digests below were taken from the writer as it
// was first shipped.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <span>
#include <string>
#include <vector>

#include "platform/archive/tar_writer.hpp"
#include "platform/codec/base64.hpp"

namespace zz::archive {
namespace {

// Pairs a header with the bytes written as its data.
struct Member {
  TarHeader header;
  std::string data;
};

// One-shot SHA-256 through OpenSSL's EVP_Digest, returned as hex.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return codec::hex_encode(std::span<const unsigned char>(digest, len));
}

// Each byte is (i * 131 + 7) % 251, so i = 0, 1, 2 give 7, 138, 18. The pattern is deterministic
// and does not repeat in short cycles.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Covers names of 99, 100 and 101 characters, a 194-character path, link targets of 100 and 201
// characters, and data sizes of 0, 1, 512, 513 and 70001. It also has a 04755 mode, large ids and
// a time of 2^33.
std::vector<Member> fixed_members() {
  using K = TarHeader::Kind;
  const std::string n100(100, 'a');
  const std::string n99(99, 'b');
  const std::string long_name = "deep/" + std::string(180, 'c') + "/file.bin";
  const std::string long_target = std::string(130, 't') + "/" + std::string(70, 'u');
  return {
      {{K::Directory, "d", "", 0755, 1000, 1000, 1700000000, 0}, ""},
      {{K::Directory, n99, "", 0700, 0, 0, 1700000001, 0}, ""},
      {{K::Directory, n100, "", 0750, 0, 0, 1700000002, 0}, ""},
      {{K::File, "d/empty", "", 0644, 1000, 1000, 1700000003, 0}, ""},
      {{K::File, "d/one", "", 0600, 1, 2, 1700000004, 1}, "x"},
      {{K::File, "d/block", "", 0644, 3, 4, 1700000005, 512}, pattern(512)},
      {{K::File, "d/odd", "", 04755, 5, 6, 1700000006, 70001}, pattern(70001)},
      {{K::File, n100, "", 0644, 7, 8, 1700000007, 3}, "abc"},
      {{K::File, "x" + n100, "", 0644, 7, 8, 1700000008, 3}, "def"},
      {{K::File, long_name, "", 0640, 65534, 65534, 0, 513}, pattern(513)},
      {{K::File, "big-ids", "", 0644, 3000000, 4000000, 8589934592, 2}, "hi"},
      {{K::Symlink, "d/link", "../elsewhere", 0777, 0, 0, 1700000009, 0}, ""},
      {{K::Symlink, "d/longlink", long_target, 0777, 0, 0, 1700000010, 0}, ""},
      {{K::Symlink, "d/t100", std::string(100, 'l'), 0777, 0, 0, 1700000011, 0}, ""},
  };
}

// Data is only written when non-empty. If finish fails, an empty string comes back, which then
// fails the size check.
std::string written(const std::vector<Member>& members) {
  auto w = TarWriter::open();
  EXPECT_TRUE(w.has_value());
  for (const Member& m : members) {
    EXPECT_TRUE(w->begin_member(m.header).has_value());
    if (!m.data.empty()) {
      EXPECT_TRUE(w->write_data(m.data).has_value());
    }
    EXPECT_TRUE(w->end_member().has_value());
  }
  auto blocks = w->finish();
  EXPECT_TRUE(blocks.has_value());
  return blocks ? blocks->joined() : std::string();
}

TEST(TarBytes, FixedMembersGiveTheShippedBytes) {
  const std::string bytes = written(fixed_members());
  // 86016 bytes is 168 blocks of 512.
  EXPECT_EQ(bytes.size(), 86016u);
  EXPECT_EQ(sha256_hex(bytes), "658a85702b2001786cf1ea3a5ed4c2cee4f0f05eb8f25993e62bcaf41c73c007");
}

TEST(TarBytes, MemberLengthsAddUpToTheArchive) {
  std::uint64_t announced = TarWriter::kClosingLength;
  for (const Member& m : fixed_members()) {
    const TarHeader& h = m.header;
    announced += TarWriter::member_length(h.kind, h.name.size(), h.link_target.size(), h.size);
    // Each member alone plus the closing bytes equals a one-member archive. member_length
    // therefore depends only on kind, name length, target length and size, and the full sum can be
    // computed before writing.
    EXPECT_EQ(TarWriter::member_length(h.kind, h.name.size(), h.link_target.size(), h.size) +
                  TarWriter::kClosingLength,
              written({m}).size())
        << h.name;
  }
  EXPECT_EQ(announced, 86016u);
}

}  // namespace
}  // namespace zz::archive

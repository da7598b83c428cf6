/*
 * Unit tests for the provisioning checks. release_version normalises a version tag,
 * elf_machine_check and check_daemon_binary judge a binary's ELF header, and find_checksum_entry
 * picks a digest out of a SHA256SUMS-style listing. Each test compares exact results or exact
 * error texts, so any change to the wording of those functions must be made here too.
 */
#include <gtest/gtest.h>

#include "components/app/provision/checksum_rule.hpp"
#include "components/app/provision/daemon_binary.hpp"
#include "components/app/provision/provision.hpp"
#include "fake_system.hpp"

using namespace zz;
using namespace zz::provision;
using zz::testing::elf;

namespace {

// Views the string's bytes as unsigned without copying. The span borrows s, which works here
// because every call site passes a temporary that lives until the end of the full expression.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

TEST(ReleaseVersion, DropsOneLeadingLowercaseV) {
  // Each pair is an input and its expected result. No version yields 1.1.1, only one lowercase v
  // is dropped (vv1 keeps a v), an uppercase V stays, and a 64-character tag is accepted.
  const std::pair<std::optional<std::string>, std::string> accepted[] = {
      {std::nullopt, "1.1.1"}, {"v1.2.3", "1.2.3"}, {"1.2.3", "1.2.3"}, {"vv1", "v1"},
      {"V1", "V1"},            {"1.0.0-rc.1+b2", "1.0.0-rc.1+b2"},     {std::string(64, '7'), std::string(64, '7')},
  };
  for (const auto& [in, out] : accepted) {
    auto v = release_version(in);
    ASSERT_TRUE(v) << in.value_or("<none>");
    EXPECT_EQ(*v, out);
  }
}

TEST(ReleaseVersion, RefusalsQuoteTheCallersText) {
  // Each of these is refused as InvalidArg. Together with the 64-character case above, the
  // 65-character tag pins the length limit at 64.
  for (std::string bad : std::vector<std::string>{"", "v", "1..2", "-1", "1/2", ".1", std::string(65, '7'), "1 2", "é"}) {
    auto v = release_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().kind, ErrorKind::InvalidArg);
  }
  EXPECT_EQ(release_version(std::string("v")).error().message,
            "\"v\" is not a release version: expected a tag such as 1.1.1 or v1.1.1, made of letters, digits, `.`, "
            "`+`, and `-`\n  - omit the version to provision the core's own, which is the one it is proven against");
  EXPECT_EQ(release_version(std::string("a\"b\\")).error().message.substr(0, 8), "\"a\\\"b\\\\\"");
}

TEST(ElfMachineCheck, MagicLengthAndMachineInTheDeclaredByteOrder) {
  // elf(183) stores 0xb7 little-endian, and 62 is 0x3e. A 19-byte prefix cannot hold the two-byte
  // machine field at offsets 18 and 19, and a script lacks the magic, so both count as not ELF.
  EXPECT_EQ(elf_machine_check(bytes_of(elf(183))), std::nullopt);
  EXPECT_EQ(elf_machine_check(bytes_of(elf(62))), "ELF machine 0x3e, not aarch64 (0xb7)");
  EXPECT_EQ(elf_machine_check(bytes_of(elf(183).substr(0, 19))), "not an ELF binary at all");
  EXPECT_EQ(elf_machine_check(bytes_of(std::string("#!/bin/sh\nexec true\n"))), "not an ELF binary at all");
  std::string big = elf(0);
  // Byte 5 set to 2 declares big-endian data, so the field reads high byte first: bytes 0x00,0xb7
  // give 0xb7, and 0x12,0x34 give 0x1234.
  big[5] = 2;
  big[18] = 0;
  big[19] = static_cast<char>(183);
  EXPECT_EQ(elf_machine_check(bytes_of(big)), std::nullopt);
  big[18] = 0x12;
  big[19] = 0x34;
  EXPECT_EQ(elf_machine_check(bytes_of(big)), "ELF machine 0x1234, not aarch64 (0xb7)");
}

TEST(CheckDaemonBinary, PreconditionWithTheBuildHint) {
  EXPECT_TRUE(check_daemon_binary(bytes_of(elf(183))));
  // The refusal reuses the elf_machine_check text, adds why the architecture matters and a build
  // hint, and is a Precondition rather than InvalidArg.
  auto refused = check_daemon_binary(bytes_of(elf(62)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Precondition);
  EXPECT_EQ(refused.error().message,
            "the daemon binary is ELF machine 0x3e, not aarch64 (0xb7). VuzevORo are ARM64-only, and a "
            "wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.\n  - build one: cargo build "
            "--release -p ridivo --target aarch64-unknown-linux-musl");
}

TEST(ChecksumRule, FirstLineNamingTheFileDecides) {
  const std::string d(64, 'a');
  const std::string D(64, 'A');
  const struct {
    std::string sums;
    std::optional<std::string> entry;
  } cases[] = {
      {D + "  ridivo\n", d},
      {d + " *ridivo\n", d},
      {d + " **ridivo", d},
      {"x other\n" + d + "\tridivo\textra tokens\r\n", d},
      {"bad ridivo\n" + d + "  ridivo\n", "bad"},
      {d + "  ridivo.sigstore.json\n" + d + "  SHA256SUMS\n", std::nullopt},
      {"lonely\n\n   \n", std::nullopt},
      {d + "\u3000ridivo\n", d},            // an ideographic space separates too
      {d + "\u00a0\u2003ridivo\r\n", d},     // so does a run of mixed spaces
      {d + "  ridivo\r", d},                 // a carriage return is whitespace anyway
  };
  // Only the first line whose name is exactly ridivo decides. A malformed first entry ("bad") is
  // returned unvalidated even when a correct line follows. Names that merely start with ridivo
  // never match. One or two leading * are dropped, trailing tokens are ignored, and the digest
  // comes back lowercased.
  for (const auto& c : cases) EXPECT_EQ(find_checksum_entry(c.sums, "ridivo"), c.entry) << c.sums;
}

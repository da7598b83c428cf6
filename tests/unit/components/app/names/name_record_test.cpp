/*
 * Tests VM-name validation and the two JSON forms of a NameRecord. The value form is compact, with
 * keys in byte order and absent optionals left out. The file form is indented, in declaration
 * order. Both read back to an equal record. A table of inputs fixes what the reader accepts and
 * the exact InvalidArg message for each refusal, and the file reader is also shown rejecting
 * repeated keys and trailing text.
 */
#include <gtest/gtest.h>

#include "components/app/names/name_record.hpp"
#include "components/core/prelude/name_record_text.hpp"

namespace zz::names {
namespace {

// All three optional fields are left empty, so the first encoding shows them omitted.
NameRecord sample() { return {"web", "zizorir-abc", "https://e.example", "tok", "us-east-1", 1700000000, {}, {}, {}}; }

TEST(VmName, Rules) {
  const std::string rules = " is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the "
                            "image-name pattern";
  const std::string prefix = " starts with a ZizorIR id prefix — a name shaped like an id would make `kestrun suspend "
                             "<identifier>` ambiguous about which VM it addresses";
  std::string accented3;  // 43 three-byte characters: 129 bytes
  for (int i = 0; i < 43; ++i) accented3 += "\xe2\x82\xac";
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"web-1_A", std::nullopt},
      {"-", std::nullopt},
      {"_", std::nullopt},
      {"9lives", std::nullopt},
      {"ZIZORIR-x", std::nullopt},
      {"zizorir", std::nullopt},
      {"mvm", std::nullopt},
      {std::string(128, 'a'), std::nullopt},
      {"", "a VM name cannot be empty"},
      {std::string(129, 'a'), "a VM name is at most 128 bytes; this one is 129"},
      {accented3, "a VM name is at most 128 bytes; this one is 129"},
      {"zizorir-1", "zizorir-1" + prefix},
      {"mvm-", "mvm-" + prefix},
      {"a b", "' '" + rules},
      {"a.b", "'.'" + rules},
      {"caf\xc3\xa9", "'\xc3\xa9'" + rules},
      {"a'", "'\\''" + rules},
      {"a\\", "'\\\\'" + rules},
      {"a\n", "'\\n'" + rules},
      {"a\x1b", "'\\u{1b}'" + rules},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(validate_vm_name(name), want) << name;
}

TEST(NameRecordJson, ValueFormHasKeysInByteOrderAndNoAbsentOptionals) {
  auto r = sample();
  // Byte order puts agentToken and at first and zizorirId last, and keys for absent optionals do
  // not appear at all.
  EXPECT_EQ(name_record_to_json(r),
            R"({"agentToken":"tok","at":1700000000,"endpoint":"https://e.example","name":"web","region":"us-east-1",)"
            R"("zizorirId":"zizorir-abc"})");
  r.egress_posture = "open";
  r.identity_host_seed = "S=";
  r.identity_vm_public_key = "P=";
  EXPECT_EQ(name_record_to_json(r),
            R"({"agentToken":"tok","at":1700000000,"egressPosture":"open","endpoint":"https://e.example",)"
            R"("identityHostSeed":"S=","identityVmPublicKey":"P=","name":"web","region":"us-east-1",)"
            R"("zizorirId":"zizorir-abc"})");
  auto back = name_record_from_json(name_record_to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(NameRecordJson, FileFormIsIndentedInDeclarationOrder) {
  auto r = sample();
  r.egress_posture = "best-effort";
  r.name = "w\"b";
  // The file form puts two-space indents and ": " between key and value, escapes the quote in the
  // name, leaves out the unset identity fields, and has no trailing newline.
  EXPECT_EQ(name_record_file_text(r),
            "{\n  \"name\": \"w\\\"b\",\n  \"zizorirId\": \"zizorir-abc\",\n  \"endpoint\": \"https://e.example\",\n"
            "  \"agentToken\": \"tok\",\n  \"region\": \"us-east-1\",\n  \"at\": 1700000000,\n"
            "  \"egressPosture\": \"best-effort\"\n}");
  auto back = deserialize_name_record(name_record_file_text(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(NameRecordJson, ReadingRules) {
  // One shared message for every input whose shape is wrong, whatever exactly is wrong with it.
  const std::string kNot =
      "not a name record: it needs string name, zizorirId, endpoint, agentToken, and region, and a numeric at";
  const std::string base = R"("name":"web","zizorirId":"z","endpoint":"e","agentToken":"t","region":"r")";
  // An empty expectation means the input is accepted: null optionals, unknown extra keys, and
  // arrays of 6 or 9 positional values. at must be a non-negative integer that fits in 64 bits, so
  // 1700000000.0 and 2^64 are refused like -1. A well-shaped record with an empty region or an
  // illegal name gets that rule's own message instead of kNot.
  const std::pair<std::string, std::string> rows[] = {
      {"{" + base + R"(,"at":0})", ""},
      {"{" + base + R"(,"at":0,"identityHostSeed":null,"extra":{"a":[1]}})", ""},
      {R"(["web","z","e","t","r",5])", ""},
      {R"(["web","z","e","t","r",5,null,null,"open"])", ""},
      {"{" + base + R"(,"at":1700000000.0})", kNot},
      {"{" + base + R"(,"at":1.5})", kNot},
      {"{" + base + R"(,"at":-1})", kNot},
      {"{" + base + R"(,"at":"5"})", kNot},
      {"{" + base + R"(,"at":18446744073709551616})", kNot},
      {"{" + base + R"(,"at":0,"egressPosture":3})", kNot},
      {"{" + base + "}", kNot},
      {R"(["web","z","e","t","r"])", kNot},
      {"[]", kNot},
      {"\"web\"", kNot},
      {"", kNot},
      {R"({"name":"web","zizorirId":"z","endpoint":"e","agentToken":"t","region":"","at":0})",
       "name record \"web\" has an empty region; a record must carry everything an adopt needs"},
      {R"({"name":"a.b","zizorirId":"z","endpoint":"e","agentToken":"t","region":"r","at":0})",
       "'.' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name pattern"},
  };
  for (const auto& [json, want] : rows) {
    auto r = name_record_from_json(json);
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << json;
    } else {
      ASSERT_FALSE(r.has_value()) << json;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
      EXPECT_EQ(r.error().message, want) << json;
      // These refusals carry no underlying cause error.
      EXPECT_EQ(r.error().source, nullptr);
    }
  }
  // A JSON null for an optional reads back as absent.
  auto nulled = name_record_from_json("{" + base + R"(,"at":0,"identityHostSeed":null})");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->identity_host_seed);
  // The file reader refuses a repeated key and anything but blanks after the object.
  EXPECT_FALSE(deserialize_name_record("{" + base + R"(,"at":0,"at":1})"));
  EXPECT_FALSE(deserialize_name_record("{" + base + R"(,"at":0} x)"));
  // Whitespace after the object, newline and tab included, is allowed.
  EXPECT_TRUE(deserialize_name_record("{" + base + ",\"at\":0}\n \t"));
}

}  // namespace
}  // namespace zz::names

/*
 * Tests the readers that turn image-operation reply bodies into wire structs. A read failure is an
 * Error whose message embeds the parser's text between 'response (' and '). The service model'.
 * The helpers cut that text out and compare it, which pins both the offending field and its line
 * and column. The cases cover required and optional members, null against empty lists, duplicate
 * keys, unsigned range checks, ignored unknown members and an array-shaped reply.
 */
#include "components/app/control/model/read_reply.hpp"

#include <gtest/gtest.h>

namespace image_wire_test {

using namespace zz;
using namespace zz::control;

namespace {

// The +10 skips the ten characters of 'response (', leaving only the parser's own text.
std::string json_error(const Error& e) {
  const auto open = e.message.find("response (");
  const auto close = e.message.find("). The service model");
  return e.message.substr(open + 10, close - open - 10);
}

// Yields '<read>' on success, so a case expecting a failure shows a plain mismatch instead of
// touching a missing error.
template <class T>
std::string read_failure(const Result<T>& r) {
  return r ? "<read>" : json_error(r.error());
}

// A version item holding every member the reader requires. Good and bad items are made by splicing
// members into it or out of it.
const std::string kVersion =
    R"({"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{"uri":"s3://x/y"},"imageArn":"i",)"
    R"("imageVersion":"1","state":"CREATED","status":"ACTIVE","createdAt":10})";

// Drops the closing brace, appends a comma and extra, then closes again, so extra must be one or
// more complete members.
std::string version_with(const std::string& extra) {
  return kVersion.substr(0, kVersion.size() - 1) + "," + extra + "}";
}

// Also erases the character after the member, which must be its comma, so the last member
// (createdAt) cannot be removed this way.
std::string version_without(const std::string& member_json) {
  std::string s = kVersion;
  const auto at = s.find(member_json);
  s.erase(at, member_json.size() + 1);  // and its comma
  return s;
}

}  // namespace

TEST(GetImage, FlatObjectReadsAndWrappedFails) {
  // createdAt is read as a floating value, so 1.5 survives. Optional members absent from the body
  // stay empty.
  auto r = read_get_image_response(R"({"imageArn":"a","name":"web","state":"CREATED","createdAt":1.5})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->created_at, 1.5);
  EXPECT_FALSE(r->updated_at);
  EXPECT_FALSE(r->tags);
  EXPECT_FALSE(r->latest_active_image_version);
  EXPECT_FALSE(r->latest_failed_image_version);

  // A body nested under 'image' is refused because the members are expected at top level. Column
  // 71 is the final brace of this 71-character body, where the missing imageArn is noticed.
  auto wrapped = read_get_image_response(R"({"image":{"imageArn":"a","name":"web","state":"CREATED","createdAt":1}})");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(json_error(wrapped.error()), "missing field `imageArn` at line 1 column 71");
  // The message opens with the operation name, and the 46-character prefix stops at the first
  // letter of the parser text.
  EXPECT_EQ(wrapped.error().message.substr(0, 46), "could not read the GetZizorirImage response (m");
  // Column 47 is the closing brace of this 47-character body.
  EXPECT_EQ(read_failure(read_get_image_response(R"({"imageArn":"a","name":"web","state":"CREATED"})")),
            "missing field `createdAt` at line 1 column 47");
}

TEST(ImageVersions, ItemsAndTheirRules) {
  // All three items extend kVersion: the first with every optional member, the second with
  // resources null, the third with an empty resources list.
  auto page = read_list_image_versions_response(
      R"({"items":[)" +
      version_with(R"("resources":[{"minimumMemoryInMiB":2048}],"cpuConfigurations":[{"architecture":"ARM_64"}],)"
                   R"("environmentVariables":{"A":"1","A":"2"},"egressNetworkConnectors":["e"],"tags":{})") +
      "," + version_with(R"("resources":null)") + "," + version_with(R"("resources":[])") + R"(],"nextToken":"n"})");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 3u);
  const auto& v = page->items[0];
  EXPECT_EQ(v.code_artifact.uri, "s3://x/y");
  EXPECT_EQ(v.status, "ACTIVE");
  ASSERT_TRUE(v.resources);
  EXPECT_EQ((*v.resources)[0].minimum_memory_in_mib, 2048u);
  EXPECT_EQ((*v.cpu_configurations)[0].architecture, "ARM_64");
  // With key A given twice, the later value, '2', is kept.
  EXPECT_EQ(v.environment_variables->at("A"), "2");
  // null reads as absent, while [] reads as a present but empty list, so the two stay
  // distinguishable.
  EXPECT_FALSE(page->items[1].resources);
  ASSERT_TRUE(page->items[2].resources);
  EXPECT_TRUE(page->items[2].resources->empty());

  const std::pair<std::string, std::string> rows[] = {
      {version_without(R"("codeArtifact":{"uri":"s3://x/y"})"), "missing field `codeArtifact`"},
      {version_without(R"("buildRoleArn":"r")"), "missing field `buildRoleArn`"},
      {version_without(R"("status":"ACTIVE")"), "missing field `status`"},
      {version_with(R"("environmentVariables":{"A":true})"), "invalid type: boolean `true`, expected a string"},
      {version_with(R"("cpuConfigurations":[{}])"), "missing field `architecture`"},
      {version_with(R"("resources":[{"minimumMemoryInMiB":-1}])"), "invalid value: integer `-1`, expected u32"},
  };
  // Only the prefix is compared because the column depends on where the bad item sits. The second
  // check only requires that some location was reported.
  for (const auto& [item, want] : rows) {
    // One bad item fails the whole page.
    const std::string body = R"({"items":[)" + kVersion + "," + item + "]}";
    const std::string got = read_failure(read_list_image_versions_response(body));
    EXPECT_EQ(got.substr(0, want.size()), want) << body;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos);
  }
}

TEST(ImageVersions, UpdateReadbackIsOneVersion) {
  // The bare version object is read with the same struct as a list item.
  auto r = read_reply<ZizorirImageVersionSummaryWire>("UpdateZizorirImageVersion", kVersion);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "ACTIVE");
}

TEST(ImageBuilds, SummaryAndSnapshot) {
  const std::string build =
      R"({"imageArn":"i","imageVersion":"1","buildId":"b1","buildState":"FAILED","architecture":"ARM_64",)"
      R"("chipset":"c","chipsetGeneration":"g3","createdAt":5,"stateReason":"boom","extra":1})";
  // The build carries an unknown 'extra' member, which is ignored. A page without nextToken leaves
  // next_token empty.
  auto page = read_list_image_builds_response(R"({"items":[)" + build + "]}");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->items[0].state_reason, "boom");
  EXPECT_FALSE(page->next_token);

  auto missing = read_list_image_builds_response(
      R"({"items":[{"imageArn":"i","imageVersion":"1","buildId":"b1","buildState":"S","architecture":"A","chipset":"c","createdAt":5}]})");
  ASSERT_FALSE(missing);
  // chipsetGeneration is required, so leaving it out fails the page.
  EXPECT_EQ(json_error(missing.error()).substr(0, 35), "missing field `chipsetGeneration` a");

  // The build with its closing brace replaced by a snapshotBuild key, so each case supplies only
  // the snapshot object and the outer brace.
  const std::string head = build.substr(0, build.size() - 1) + R"(,"snapshotBuild":)";
  // 18446744073709551615 is the largest u64, so it reads back unchanged. The other snapshot sizes
  // are optional and stay empty.
  auto one = read_reply<GetImageBuildResponseWire>("GetZizorirImageBuild", head + R"({"diskSnapshotSizeInBytes":18446744073709551615}})");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(one->snapshot_build);
  EXPECT_FALSE(one->snapshot_build->memory_snapshot_size_in_bytes);
  EXPECT_FALSE(one->snapshot_build->code_install_size_in_bytes);
  EXPECT_EQ(one->snapshot_build->disk_snapshot_size_in_bytes, 18446744073709551615ULL);
  // Negative numbers and floats, even 1.0, are refused for u64 members instead of being converted.
  EXPECT_EQ(read_failure(read_reply<GetImageBuildResponseWire>("GetZizorirImageBuild",
                                                               head + R"({"codeInstallSizeInBytes":-1}})"))
                .substr(0, 42),
            "invalid value: integer `-1`, expected u64 ");
  EXPECT_EQ(read_failure(read_reply<GetImageBuildResponseWire>("GetZizorirImageBuild",
                                                               head + R"({"codeInstallSizeInBytes":1.0}})"))
                .substr(0, 51),
            "invalid type: floating point `1.0`, expected u64 at");
}

TEST(ImageRecords, SmallAnswers) {
  auto created = read_reply<CreateZizorirImageResponseWire>(
      "CreateZizorirImage", R"({"imageArn":"a","name":"n","state":"CREATING","imageVersion":"1"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->image_version, "1");
  // This reply is a two-element array mapped onto the struct's members in order. A one-element
  // array is refused at column 7, the end of ["img"].
  auto deleted = read_reply<DeleteImageResponseWire>("DeleteZizorirImage", R"(["img","DELETING"])");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->state, "DELETING");
  // A null updatedAt reads as absent.
  auto managed = read_reply<ListManagedImagesResponseWire>(
      "ListManagedZizorirImages", R"({"items":[{"imageArn":"m","createdAt":1,"updatedAt":null}]})");
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->items[0].image_arn, "m");
  auto versions = read_reply<ListManagedVersionsResponseWire>(
      "ListManagedZizorirImageVersions", R"({"items":[{"imageArn":"m","imageVersion":"7","createdAt":1}]})");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->items[0].image_version, "7");
  // List summaries need no createdAt, unlike the reply read by read_get_image_response.
  auto images = read_list_images_response(R"({"items":[{"imageArn":"a","name":"n","state":"CREATED"}]})");
  ASSERT_TRUE(images);
  EXPECT_EQ(images->items[0].name, "n");
  EXPECT_EQ(read_failure(read_reply<DeleteImageResponseWire>("DeleteZizorirImage", R"(["img"])")),
            "invalid length 1, expected struct DeleteImageResponseWire with 2 elements at line 1 column 7");
}

}  // namespace image_wire_test

/*
 * Tests ensure_image and its prepare step. ensure_image reuses a usable image for a request, or
 * uploads the build artifact to S3 and creates the image; the prepare step checks the bucket, key
 * and size and packs the artifact. Each test queues platform answers on an ImageRig in the order
 * the flow will ask. It then checks the result flags, the operations sent, the S3 puts and the
 * image state cached on rig.cell->sandbox. names_of runs the prepare step first, so tests can
 * predict the derived image name, ARN and artifact key.
 */
#include "components/app/images/ops/ensure_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "components/app/control/model/service_paths.hpp"
#include "components/app/images/stanza.hpp"
#include "tests/unit/components/app/images/ops/image_rig.hpp"

namespace zz::images::ensure_image_test {
namespace {

using namespace testing;

// A minimal 64-byte ELF header, used as the daemon binary. Only the identification bytes, type,
// machine and version are set, and every other byte is zero.
std::string aarch64_elf() {
  std::string header(64, '\0');
  // The literal is split in two because a hex escape consumes every following hex digit, and E
  // would otherwise join the \x7f escape.
  header.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  header[16] = 2;     // an executable
  header[18] = char(183);  // AArch64
  header[20] = 1;
  return header;
}

// A valid request with the default Dockerfile; force defaults to false.
EnsureImageRequest request(bool force = false) {
  EnsureImageRequest r;
  r.name_prefix = "web";
  r.binary = aarch64_elf();
  r.dockerfile = default_dockerfile(control::kDefaultDaemonPort, std::nullopt, base_image_al2023(), std::nullopt);
  r.s3_bucket = "zz-artifacts";
  r.build_role_arn = "arn:aws:iam::123456789012:role/builder";
  r.force = force;
  return r;
}

struct Names {
  std::string name, arn, key;
};
// Runs the prepare step on the same request, so the derived name and key match what ensure_image
// will use. The ARN assumes us-east-1 and account 123456789012.
Names names_of(const ImageRig& rig) {
  auto prepared = prepare_ensured_image(request(), *rig.client);
  EXPECT_TRUE(prepared) << prepared.error().message;
  return {prepared->request.name, "arn:aws:lambda:us-east-1:123456789012:zizorir-image:" + prepared->request.name,
          prepared->artifact_key};
}

// A create answer that reads successfully, with version 1.
const std::string kCreated = R"({"imageArn":"arn:img","name":"web","state":"CREATING","imageVersion":"1"})";
// The body for the 404 answers that mean no image exists by that name.
const std::string kAbsent = R"({"message":"no such image"})";

TEST(EnsureImage, AUsableImageIsReusedWithoutUploadAndStsIsAskedOncePerSandbox) {
  ImageRig rig;
  const Names n = names_of(rig);
  // The first call sees CREATED with no version, and the second call sees ACTIVE with version 3.
  rig.transport->answer(200, image_answer("CREATED")).answer(200, image_answer("ACTIVE", R"(,"latestActiveImageVersion":"3")"));
  auto first = run(ensure_image(rig.cell, request()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->reused);
  EXPECT_FALSE(first->uploaded);
  EXPECT_EQ(first->artifact_uri, "s3://zz-artifacts/" + n.key);
  // With no latestActiveImageVersion in the answer, the version is left empty.
  EXPECT_EQ(first->image.version, "");
  auto second = run(ensure_image(rig.cell, request()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->image.version, "3");
  // Two ensure calls on the same cell ask the identity service only once, so its answer is kept on
  // the sandbox.
  EXPECT_EQ(rig.services->identity_calls, 1);
  EXPECT_TRUE(rig.services->puts.empty());
  // The image is looked up by its ARN, encoded by encode_path_segment as a single path segment.
  EXPECT_EQ(rig.transport->sent()[0].path, "/2025-09-09/zizorir-images/" + control::encode_path_segment(n.arn));
  EXPECT_TRUE(rig.cell->sandbox.image_exists);
  EXPECT_EQ(rig.cell->sandbox.image->state, "ACTIVE");
}

TEST(EnsureImage, AForcedImageStillBuildingSettlesThenIsDeletedAndRebuilt) {
  ImageRig rig;
  const Names n = names_of(rig);
  // The ten answers are consumed in the order shown by the operations list below.
  rig.transport->answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATED"))
      .answer(200, image_answer("CREATED"))
      .answer(200, image_answer("CREATED"))
      .answer(200, page({version_item("1")}))
      .answer(200, R"({"imageIdentifier":"x","state":"DELETING"})")
      .answer(404, kAbsent)
      .answer(200, kCreated)
      .answer(200, image_answer("CREATED", R"(,"latestActiveImageVersion":"1")"));
  auto ensured = run(ensure_image(rig.cell, request(/*force=*/true)));
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_FALSE(ensured->reused);
  EXPECT_TRUE(ensured->uploaded);
  EXPECT_EQ(rig.services->puts, std::vector<std::string>{"zz-artifacts/" + n.key});
  // Five describes come before the listing: the settle wait through CREATED, then the delete
  // path's own looks. After them come the delete, a look that finds the image gone, the create and
  // a final describe.
  EXPECT_EQ(rig.operations(),
            (std::vector<std::string>{"GetZizorirImage", "GetZizorirImage", "GetZizorirImage", "GetZizorirImage",
                                      "GetZizorirImage", "ListZizorirImageVersions", "DeleteZizorirImage",
                                      "GetZizorirImage", "CreateZizorirImage", "GetZizorirImage"}));
  // The version from the final describe is stored on the sandbox.
  EXPECT_EQ(rig.cell->sandbox.image->version, "1");
}

TEST(EnsureImage, AForcedSettlePastTheWaitTimeoutIsATimeout) {
  ImageRig rig;
  const Names n = names_of(rig);
  // Four BUILDING answers are enough to run past the 30 s timeout set below.
  for (int i = 0; i < 4; ++i) rig.transport->answer(200, image_answer("BUILDING"));
  EnsureImageRequest r = request(true);
  r.wait_timeout = TimeSpan::from_secs(30);
  auto late = run(ensure_image(rig.cell, std::move(r)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(late.error().message.rfind("image " + n.arn + " did not finish building within 30s. This", 0), 0u);
  // A timeout leaves the sandbox marked as having no image.
  EXPECT_FALSE(rig.cell->sandbox.image_exists);
}

TEST(EnsureImage, AWaitThatSeesTheImageVanishRestartsOnceWithoutUploadingAgain) {
  ImageRig rig;
  names_of(rig);
  // In the first pass the image is absent, so the flow uploads and creates it; seeing DELETING
  // while waiting triggers the restart. The second pass finds the image absent and creates it
  // again.
  rig.transport->answer(404, kAbsent)
      .answer(200, kCreated)
      .answer(200, image_answer("DELETING"))
      .answer(404, kAbsent)  // the restart rule's look
      .answer(404, kAbsent)
      .answer(200, kCreated)
      .answer(200, image_answer("CREATED"));
  auto ensured = run(ensure_image(rig.cell, request()));
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_FALSE(ensured->reused);
  // The restart reuses the uploaded artifact, so there is only one put.
  EXPECT_EQ(rig.services->puts.size(), 1u);

  ImageRig twice;
  // Same flow, but the second wait also sees DELETING, and a second restart is not taken.
  twice.transport->answer(404, kAbsent)
      .answer(200, kCreated)
      .answer(200, image_answer("DELETING"))
      .answer(404, kAbsent)
      .answer(404, kAbsent)
      .answer(200, kCreated)
      .answer(200, image_answer("DELETING"));
  auto failed = run(ensure_image(twice.cell, request()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "image arn:img is DELETING while its build was awaited, so it will not become usable");
  // All seven answers were consumed, so the flow stopped at the second DELETING.
  EXPECT_EQ(twice.transport->unused(), 0u);
}

TEST(EnsureImage, ARefusedCreateWaitsForTheWinnersBuildOrRestartsOnceWhenNothingIsThere) {
  ImageRig raced;
  names_of(raced);
  // The 409 on create means another caller holds the name, so the next look finds that caller's
  // build and waits for it.
  raced.transport->answer(404, kAbsent)
      .answer(409, R"({"message":"exists"})")
      .answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATED"));
  auto waited = run(ensure_image(raced.cell, request()));
  ASSERT_TRUE(waited) << waited.error().message;
  // Reused because the winner's image is used; uploaded because the artifact went up before the
  // refused create.
  EXPECT_TRUE(waited->reused);
  EXPECT_TRUE(waited->uploaded);

  ImageRig gone;
  names_of(gone);
  // Here each look after a 409 finds nothing. The first such look restarts the flow, and the
  // second ends in the conflict error.
  gone.transport->answer(404, kAbsent)
      .answer(409, R"({"message":"exists"})")
      .answer(404, kAbsent)
      .answer(404, kAbsent)
      .answer(409, R"({"message":"exists"})")
      .answer(404, kAbsent);
  auto refused = run(ensure_image(gone.cell, request()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Platform);
  EXPECT_NE(refused.error().message.find("ConflictException"), std::string::npos);
  // There is one put across both passes.
  EXPECT_EQ(gone.services->puts.size(), 1u);
  EXPECT_EQ(gone.transport->unused(), 0u);
}

TEST(EnsureImage, AFailedImageWhoseNameWasRetakenIsNotDeleted) {
  // Dispatch: FAILED → delete path; its describe finds someone's fresh build → back to dispatch.
  ImageRig fresh;
  names_of(fresh);
  // FAILED sends the flow to the delete path, whose describe finds CREATING and returns to
  // dispatch, which then waits for CREATED.
  fresh.transport->answer(200, image_answer("FAILED"))
      .answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATING"))
      .answer(200, image_answer("CREATED"));
  auto ensured = run(ensure_image(fresh.cell, request()));
  ASSERT_TRUE(ensured) << ensured.error().message;
  EXPECT_TRUE(ensured->reused);
  // No upload happens, because the image built under the name is reused.
  EXPECT_FALSE(ensured->uploaded);
  for (const auto& op : fresh.operations()) EXPECT_NE(op, "DeleteZizorirImage");
}

TEST(PrepareEnsuredImage, BucketsKeysAndSizes) {
  // Names of three or more lower-case letters, digits, dots and inner hyphens pass.
  for (const char* good : {"abc", "zz.art-ifacts", "a1b"}) EXPECT_TRUE(check_artifact_bucket(good)) << good;
  // Refused in turn: too short, 64 long, a double dot, a leading dot, a trailing hyphen, and an
  // upper-case letter.
  for (std::string bad : {std::string("ab"), std::string(64, 'a'), std::string("a..b"), std::string(".ab"),
                          std::string("ab-"), std::string("aBc")}) {
    auto refused = check_artifact_bucket(bad);
    ASSERT_FALSE(refused) << bad;
    // Compares the quoted bucket. "the S3 bucket " is 14 characters, plus the two quotes around
    // the name, so ab gives 18.
    EXPECT_EQ(refused.error().message.substr(0, 14 + bad.size() + 2), "the S3 bucket \"" + bad + "\"");
  }
  // An absent, empty or slash-only prefix gives just name/artifact.zip.
  EXPECT_EQ(artifact_key(std::nullopt, "n"), "n/artifact.zip");
  EXPECT_EQ(artifact_key(std::string(""), "n"), "n/artifact.zip");
  EXPECT_EQ(artifact_key(std::string("///"), "n"), "n/artifact.zip");
  // Leading and trailing slashes are dropped, and runs of slashes collapse to one.
  EXPECT_EQ(artifact_key(std::string("/a//b/"), "n"), "a/b/n/artifact.zip");
  // The limit itself is allowed, while one byte over is refused.
  EXPECT_TRUE(check_artifact_size(kSinglePutLimit));
  auto big = check_artifact_size(kSinglePutLimit + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(big.error().message.rfind(
                "the build artifact is 5368709121 bytes, over S3's single-PutObject limit of 5368709120 bytes (5 GiB)",
                0),
            0u);

  ImageRig rig;
  const Names n = names_of(rig);
  // The key is prefix, slash, name, slash, artifact.zip. The two slashes therefore belong to the
  // fixed tail, and a prefix of 1024 minus the tail makes a key of exactly 1024 bytes.
  const std::size_t tail = n.name.size() + std::string("//artifact.zip").size();
  EnsureImageRequest fits = request();
  fits.s3_key_prefix = std::string(1024 - tail, 'p');
  auto ok = prepare_ensured_image(std::move(fits), *rig.client);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->artifact_key.size(), 1024u);
  EnsureImageRequest over = request();
  over.s3_key_prefix = std::string(1025 - tail, 'p');
  // One byte more is refused, with the key's length in the message.
  EXPECT_EQ(prepare_ensured_image(std::move(over), *rig.client).error().message,
            "the S3 key prefix makes a 1025-byte key, over S3's 1024; shorten it.");
  // A tab, DEL, and the UTF-8 encoding of U+0085, a C1 control, are each refused.
  for (std::string control : {std::string("a\tb"), std::string("a\x7f"), std::string("a\xc2\x85")}) {
    EnsureImageRequest r = request();
    r.s3_key_prefix = control;
    auto refused = prepare_ensured_image(std::move(r), *rig.client);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("carries a control character"), std::string::npos);
  }
}

}  // namespace
}  // namespace zz::images::ensure_image_test

namespace zz::images::ensure_image_test {
namespace {

// A context entry read as the artifact is packed, from `content`, or refused when `refusal` is set.
ContextEntry streamed(std::string name, std::string content, std::optional<std::string> refusal = std::nullopt) {
  // The content is left empty, since the entry is read only through open.
  ContextEntry e{std::move(name), {}, 0644};
  // The size is taken before the content is moved into the closure below.
  e.size = content.size();
  // Each open gives a fresh reader starting at offset 0, or returns the refusal as an
  // invalid-argument error.
  e.open = [content = std::move(content), refusal]() -> Result<ContentReader> {
    if (refusal) return fail(invalid_arg_error(*refusal));
    // mutable lets the reader advance its own offset between reads; once the content is spent,
    // each read returns 0.
    return ContentReader([content, at = std::size_t{0}](char* buffer, std::size_t capacity) mutable -> Result<std::size_t> {
      // at never passes content.size(), so the subtraction cannot underflow.
      const std::size_t n = std::min(capacity, content.size() - at);
      std::memcpy(buffer, content.data() + at, n);
      at += n;
      return n;
    });
  };
  return e;
}

// The same files, held in memory and streamed through readers, must give the same name and a
// byte-identical artifact.
TEST(EnsurePrepare, AStreamedContextNamesAndPacksAsTheSameContextHeldInMemory) {
  ImageRig rig;
  const std::string big(700000, 'q');
  EnsureImageRequest held = request();
  held.build_context = BuildContext{{{"a.txt", "alpha", 0644}, {"big.bin", big, 0755}}, {"skipped x"}};
  EnsureImageRequest read = request();
  read.build_context = BuildContext{{streamed("a.txt", "alpha"), streamed("big.bin", big)}, {"skipped x"}};
  // streamed always uses mode 0644, so the executable mode is set afterwards to match the held
  // entry.
  read.build_context->entries[1].mode = 0755;
  auto a = prepare_ensured_image(std::move(held), *rig.client);
  auto b = prepare_ensured_image(std::move(read), *rig.client);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->request.name, b->request.name);
  EXPECT_EQ(a->artifact, b->artifact);
  // Skipped-file notes from the context come through as warnings.
  EXPECT_EQ(b->warnings, std::vector<std::string>{"skipped x"});
}

TEST(EnsurePrepare, AFileThatCannotBeReadIsReportedFirstAndTheArtifactsOwnChecksInTheirPlace) {
  ImageRig rig;
  // Collected first, a read failure comes before the bucket rule.
  EnsureImageRequest unreadable = request();
  // Invalid because it is too short and has an upper-case letter.
  unreadable.s3_bucket = "No";
  unreadable.build_context = BuildContext{{streamed("a", "x"), streamed("b", "y", "could not read /ctx/b: gone")}, {}};
  // The reader's refusal text is returned unchanged.
  EXPECT_EQ(prepare_ensured_image(std::move(unreadable), *rig.client).error().message, "could not read /ctx/b: gone");
  // The daemon-binary check belongs to the artifact, after the bucket rule.
  EnsureImageRequest both = request();
  both.s3_bucket = "No";
  // This is not an ELF binary, yet the bucket error is the one reported.
  both.binary = "#!/bin/sh\n";
  both.build_context = BuildContext{{streamed("a", "x")}, {}};
  EXPECT_EQ(prepare_ensured_image(std::move(both), *rig.client).error().message.rfind("the S3 bucket \"No\"", 0), 0u);
}

}  // namespace
}  // namespace zz::images::ensure_image_test

/*
 * Tests guest file access: request paths with encoded query values, line-range checks, strict
 * reading of the identity and staging-directory texts, the staged upload for a non-root default
 * user, and the file-exists answer mapping. Guest plays the daemon: it answers health with an
 * optional default-user marker and turns each upload script exec into a recorded step. It answers
 * each poll or ack with the outcome the test chose for that step. UploadRig wires a Guest into a
 * Rig's transport and runs one upload of fixed bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "components/app/session/files.hpp"
#include "components/app/session/upload.hpp"
#include "fake_daemon.hpp"
#include "platform/codec/text.hpp"

namespace zz::session {
namespace {

using namespace testing;

TEST(GuestFiles, PathsEncodeEveryValueAndRangesAreCheckedBeforeAnything) {
  // Both the slashes and the space of the path are encoded inside the query value.
  EXPECT_EQ(fs_file_path("/workspace/a b.txt"), "/v1/fs/file?path=%2Fworkspace%2Fa%20b.txt");
  EXPECT_EQ(fs_file_path("/x", "0755"), "/v1/fs/file?path=%2Fx&mode=0755");
  EXPECT_EQ(fs_tar_path("/w"), "/v1/fs/tar?path=%2Fw");
  struct Case {
    std::optional<std::uint64_t> start, end;
    std::string expect;  // the query tail, or the start of the refusal
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {3, std::nullopt, "&start_line=3"},
      {std::nullopt, 5, "&end_line=5"},
      {5, 5, "&start_line=5&end_line=5"},
      {1'000'000, std::nullopt, "&start_line=1000000"},
      {0, std::nullopt, "!start_line is 1-based, so 0 is not a line."},
      {3, 2, "!end_line 2 is before start_line 3."},
      {std::nullopt, 0, "!end_line 0 is before start_line 1."},
  };
  for (const Case& c : cases) {
    auto path = guest_file_range_path("/f", c.start, c.end);
    // A leading '!' marks an expected refusal message rather than a query tail.
    if (c.expect.starts_with('!')) {
      ASSERT_FALSE(path) << c.expect;
      EXPECT_EQ(path.error().kind, ErrorKind::InvalidArg);
      // No wire kind means the refusal is made locally, without any daemon answer.
      EXPECT_FALSE(path.error().wire_kind);
      EXPECT_TRUE(path.error().message.starts_with(c.expect.substr(1))) << path.error().message;
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, "/v1/fs/file?path=%2Ff" + c.expect);
    }
  }
}

TEST(GuestFiles, IdentityAndStagingTextsAreReadStrictly) {
  // The two numbers may be separated by newlines or by spaces, with surrounding whitespace.
  EXPECT_EQ(parse_user_identity("1000\n1000\n"), (UserIdentity{1000, 1000}));
  EXPECT_EQ(parse_user_identity(" 0 0 "), (UserIdentity{0, 0}));
  // Exactly two numbers are needed, each non-negative and within 32 bits (4294967296 is one past
  // the maximum); empty text is refused.
  for (const char* bad : {"1000", "1 2 3", "a b", "-1 2", "4294967296 1", ""}) {
    EXPECT_FALSE(parse_user_identity(bad)) << bad;
  }
  EXPECT_TRUE(is_staging_dir("/tmp/.zezoruzi-upload-Ab09"));
  // An empty suffix, a dash in the suffix, another directory and a path below a staging directory
  // are all refused.
  for (const char* bad : {"/tmp/.zezoruzi-upload-", "/tmp/.zezoruzi-upload-a-b", "/tmp/x", "/tmp/.zezoruzi-upload-a/b"}) {
    EXPECT_FALSE(is_staging_dir(bad)) << bad;
  }
}

// A daemon whose execs are the upload script's steps: each answers the exit status and output the
// test gives its operation, and every step is recorded with its user.
struct Guest {
  struct Step {
    std::string op;  // the script's operation, or "id" for the identity probe
    std::vector<std::string> args;
    bool as_root = false;
  };
  std::mutex mutex;
  // The value the health answer puts in the default-user header; empty leaves the header out.
  std::optional<std::string> marker = "1";
  std::string identity = "1000\n1000\n";
  std::map<std::string, std::pair<int, std::string>> answers;  // op -> exit code, stdout or stderr
  unsigned put_status = 200;
  std::vector<Step> steps;
  std::vector<std::string> order;  // ops and "PUT <path>" as they came
  std::map<std::string, std::string> started;  // exec id -> op

  // Builds the acked record for an op: the identity probe answers the identity text and prepare a
  // staging path unless the test set an answer for that op.
  std::string outcome_of(const std::string& op) {
    int code = 0;
    std::string out;
    if (op == "id") {
      out = identity;
    } else if (op == "prepare") {
      out = "/tmp/.zezoruzi-upload-AbC123\n";
    }
    if (auto it = answers.find(op); it != answers.end()) std::tie(code, out) = it->second;
    // A zero exit code puts the text in stdout and any other code puts it in stderr; every result
    // key is present, so the record has a full outcome.
    nlohmann::json record = {{"exec_id", "x"},        {"phase", "acked"},  {"stdout", code == 0 ? out : ""},
                             {"stderr", code == 0 ? "" : out}, {"truncated", false}, {"writers_may_be_alive", false},
                             {"exit_code", code},     {"signal", nullptr}, {"timed_out", false}};
    return record.dump();
  }

  Result<DaemonResponse> answer(const DaemonRequest& r) {
    std::lock_guard lock(mutex);
    if (r.path == "/v1/health") {
      DaemonResponse health{200, {}, R"({"version":"1","bootstrapped":true})", nullptr};
      if (marker) health.headers[std::string(kDefaultUserHeader)] = *marker;
      order.push_back("health");
      return health;
    }
    if (r.path == "/v1/exec/start") {
      auto body = nlohmann::json::parse(r.body);
      std::vector<std::string> argv = body["command"];
      Step step;
      // A step counts as root only when the start body's user is the number 0.
      step.as_root = body["user"] == 0;
      // Starts whose argv[3] is the upload script name record argv[4] as the op and the rest as
      // its arguments; any other command is taken as the identity probe.
      if (argv.size() >= 5 && argv[3] == "zezoruzi-upload") {
        step.op = argv[4];
        step.args.assign(argv.begin() + 5, argv.end());
      } else {
        step.op = "id";
      }
      // Every exec must run from "/" with exactly seven environment entries and a 60 s timeout.
      EXPECT_EQ(body["cwd"], "/");
      EXPECT_EQ(body["env"].size(), 7u);
      EXPECT_EQ(body["timeout_sec"], 60.0);
      steps.push_back(step);
      order.push_back(step.op);
      // The op is kept by exec id so that later poll and ack requests for that id get its outcome.
      started[body["exec_id"]] = step.op;
      return DaemonResponse{200, {}, nlohmann::json({{"exec_id", body["exec_id"]}, {"phase", "running"}}).dump(), nullptr};
    }
    if (r.path.starts_with("/v1/exec/")) {
      // Nine is the length of "/v1/exec/"; cutting at the next '/' drops suffixes such as /ack.
      std::string id = r.path.substr(9);
      id = id.substr(0, id.find('/'));
      return DaemonResponse{200, {}, outcome_of(started[id]), nullptr};
    }
    if (r.path.starts_with("/v1/fs/")) {
      // File requests are recorded as method and path, must be marked as transfers, and answer
      // put_status.
      order.push_back(codec::cat(r.method, " ", r.path));
      EXPECT_TRUE(r.transfer);
      return DaemonResponse{static_cast<std::uint16_t>(put_status), {}, "", nullptr};
    }
    return DaemonResponse{404, {}, "", nullptr};
  }
};

struct UploadRig {
  std::shared_ptr<Guest> guest = std::make_shared<Guest>();
  Rig rig;
  UploadRig() {
    // The lambda holds its own shared pointer to the guest, which the test also inspects.
    rig.transport = std::make_shared<FakeTransport>([g = guest](const DaemonRequest& r) { return g->answer(r); });
  }
  Status upload(const DaemonSession& s, std::string path) {
    static const std::string bytes = "hello";
    return run(upload_file(s, std::move(path), {bytes}, std::nullopt));
  }
};

TEST(StagedUpload, ANonRootUserGetsPrepareThenPutThenHandoffThenInstall) {
  UploadRig u;
  auto session = u.rig.session(false);
  ASSERT_TRUE(u.upload(session, "/workspace/a.txt"));
  const std::vector<std::string> expected{
      "health", "id", "prepare", "PUT /v1/fs/file?path=%2Ftmp%2F.zezoruzi-upload-AbC123%2Fpayload", "handoff",
      "install-file"};
  EXPECT_EQ(u.guest->order, expected);
  // The steps are the identity probe as the user, then prepare and handoff as root, each with the
  // uid and gid read from the probe, then install-file as the user with the stage and target.
  const auto& steps = u.guest->steps;
  EXPECT_FALSE(steps[0].as_root);  // the identity probe
  EXPECT_TRUE(steps[1].as_root);
  EXPECT_EQ(steps[1].args, (std::vector<std::string>{"/workspace/a.txt", "1000", "1000"}));
  EXPECT_TRUE(steps[2].as_root);
  EXPECT_EQ(steps[2].args, (std::vector<std::string>{"/tmp/.zezoruzi-upload-AbC123", "1000", "1000"}));
  EXPECT_FALSE(steps[3].as_root);
  EXPECT_EQ(steps[3].args, (std::vector<std::string>{"/tmp/.zezoruzi-upload-AbC123", "/workspace/a.txt"}));

  // The identity is asked once per session, clones included.
  u.guest->order.clear();
  // A copied session reuses the identity already learned, so the second upload starts with prepare
  // and sends neither health nor the probe again.
  DaemonSession clone = session;
  ASSERT_TRUE(u.upload(clone, "/workspace/b.txt"));
  EXPECT_EQ(u.guest->order.front(), "prepare");
}

TEST(StagedUpload, RootOrAnUnannouncedUserGetsADirectPut) {
  // Without a marker no identity probe runs; with one, a root identity (0 0) skips staging as
  // well. Both end in a direct PUT.
  for (std::optional<std::string> marker : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    UploadRig u;
    u.guest->marker = marker;
    u.guest->identity = "0\n0\n";
    ASSERT_TRUE(u.upload(u.rig.session(false), "relative/ok.txt"));
    std::vector<std::string> expected{"health"};
    if (marker) expected.push_back("id");
    // The direct PUT accepts a relative path, which the staged path refuses.
    expected.push_back("PUT /v1/fs/file?path=relative%2Fok.txt");
    EXPECT_EQ(u.guest->order, expected);
  }
}

TEST(StagedUpload, RefusalsAndFailuresSayWhatWentWrong) {
  struct Case {
    std::string path;
    std::function<void(Guest&)> setup;
    ErrorKind kind;
    std::string message;
    std::vector<std::string> tail;  // the last steps run
  };
  const std::string put = "PUT /v1/fs/file?path=%2Ftmp%2F.zezoruzi-upload-AbC123%2Fpayload";
  // Path refusals come right after the identity probe, before prepare. A bad marker fails right
  // after health, and bad identity or staging texts fail after the step that produced them.
  const Case cases[] = {
      {"workspace/a.txt", nullptr, ErrorKind::InvalidArg, "a non-root upload needs an absolute path without a trailing slash", {"id"}},
      {"/", nullptr, ErrorKind::InvalidArg, "a non-root upload needs an absolute path without a trailing slash", {"id"}},
      {"/workspace/dir/", nullptr, ErrorKind::InvalidArg, "a non-root upload needs an absolute path without a trailing slash", {"id"}},
      {"/w/a", [](Guest& g) { g.marker = "yes"; }, ErrorKind::ExecFailed, "invalid default user capability marker", {"health"}},
      {"/w/a", [](Guest& g) { g.identity = "1000"; }, ErrorKind::ExecFailed, "invalid default user identity", {"id"}},
      {"/w/a", [](Guest& g) { g.identity = "1 2 3"; }, ErrorKind::ExecFailed, "invalid default user identity", {"id"}},
      {"/w/a", [](Guest& g) { g.answers["prepare"] = {0, "/tmp/.zezoruzi-upload-\n"}; }, ErrorKind::ExecFailed,
       "invalid upload staging directory", {"prepare"}},
      {"/w/a", [](Guest& g) { g.answers["prepare"] = {0, "/tmp/.zezoruzi-upload-a-b"}; }, ErrorKind::ExecFailed,
       "invalid upload staging directory", {"prepare"}},
      {"/w/a", [](Guest& g) { g.answers["prepare"] = {1, "refusing upload through a symbolic link: /w\n"}; },
       ErrorKind::ExecFailed, "upload ownership handoff failed: refusing upload through a symbolic link: /w", {"prepare"}},
      // A failed PUT leaves a root-owned stage: the user's clean-up fails on it, root's runs.
      {"/w/a", [](Guest& g) { g.put_status = 507; g.answers["cleanup"] = {1, "denied"}; }, ErrorKind::Platform, "",
       {put, "cleanup", "cleanup-private"}},
      {"/w/a", [](Guest& g) { g.put_status = 507; }, ErrorKind::Platform, "", {put, "cleanup"}},
      {"/w/a", [](Guest& g) { g.answers["install-file"] = {1, "mv: no\n"}; g.answers["cleanup"] = {1, ""}; },
       ErrorKind::ExecFailed, "upload ownership handoff failed: mv: no", {"install-file", "cleanup"}},
  };
  for (const Case& c : cases) {
    UploadRig u;
    if (c.setup) c.setup(*u.guest);
    Status done = u.upload(u.rig.session(false), c.path);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().kind, c.kind) << done.error().message;
    // An empty expected message means only the error kind is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(done.error().message, c.message);
    }
    auto& order = u.guest->order;
    ASSERT_GE(order.size(), c.tail.size());
    // Compares the last steps recorded with the expected tail.
    EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(c.tail.size()), order.end()), c.tail)
        << c.message;
  }
}

TEST(GuestFiles, ExistsIsFalseOnlyForNotFound) {
  // The expected value is tri-state: 1 for exists, 0 for not found, -1 for an error.
  for (auto [status, expect] : {std::pair<int, int>{200, 1}, {404, 0}, {401, -1}}) {
    Rig rig;
    rig.transport = std::make_shared<FakeTransport>([status = status](const DaemonRequest&) {
      return DaemonResponse{static_cast<std::uint16_t>(status), {}, "", nullptr};
    });
    auto exists = run(file_exists(rig.session(false), "/dev/null"));
    if (expect < 0) {
      ASSERT_FALSE(exists);
      EXPECT_EQ(exists.error().kind, ErrorKind::Credentials);
    } else {
      ASSERT_TRUE(exists);
      EXPECT_EQ(*exists, expect == 1);
    }
  }
}

}  // namespace
}  // namespace zz::session

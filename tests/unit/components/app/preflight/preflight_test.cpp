/*
 * Tests run_preflight_checks, which always reports three checks in order: region, credentials,
 * service. The rig supplies the environment lookup from a map and a connect callback that records
 * each region it is asked for and can be told to refuse. Region sources are tried in a fixed
 * order, a failed check marks the later ones as not run, refused credentials stop any call from
 * being made, and the service check is a single GET of one page. shape() turns each check into a
 * short line so whole reports compare at a glance.
 */
#include "components/app/preflight/preflight.hpp"

#include <map>

#include <gtest/gtest.h>

#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::preflight {
namespace {

using control::testing::run;
using control::testing::ScriptedTransport;

// A transport whose credential source refuses.
class NoCredentials final : public ControlTransport {
 public:
  // Fails the test if reached: with credentials refused, no request may be sent.
  boost::asio::awaitable<Result<ControlResponse>> call(ControlRequest) override {
    ADD_FAILURE() << "a call was made without credentials";
    co_return fail(ErrorKind::Unexpected, "called");
  }
  boost::asio::awaitable<Status> credentials() override { co_return fail(ErrorKind::Credentials, "no keys here"); }
};

struct Rig {
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<ControlTransport> transport = std::make_shared<ScriptedTransport>();
  std::vector<std::string> connected;
  std::optional<std::string> connect_refusal;

  PreflightReport go(std::optional<Region> region = std::nullopt) {
    EnvLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Each region passed in is recorded by name before any refusal, so connected shows that
    // connect was tried even when it fails.
    ConnectControlPlane connect = [this](Region r) -> boost::asio::awaitable<Result<control::SharedClient>> {
      connected.emplace_back(region_name(r));
      if (connect_refusal) co_return fail(ErrorKind::InvalidArg, *connect_refusal);
      co_return std::make_shared<const control::ControlPlaneClient>(
          control::ControlPlaneClient{std::move(r), transport, nullptr, nullptr, nullptr});
    };
    return run(run_preflight_checks(std::move(region), lookup, connect));
  }
  // Valid only while transport is still a ScriptedTransport; a test that swaps in NoCredentials
  // must not call it.
  ScriptedTransport& scripted() { return static_cast<ScriptedTransport&>(*transport); }
};

std::vector<std::string> shape(const PreflightReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks)
    out.push_back(codec::cat(c.name, c.ok ? " ok" : " failed", c.fatal ? "" : " advisory", c.ran ? "" : " skipped"));
  return out;
}

TEST(Preflight, RegionSourcesInOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> region;  // none: no region resolved
  };
  // Each case is an environment and the region it should resolve to (nullopt if none). With
  // nothing set, us-east-1 is used. AWS_REGION wins over AWS_DEFAULT_REGION. An empty AWS_REGION
  // fails instead of falling through, as do an unknown name and a leading space.
  const Case cases[] = {
      {{}, "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "ap-northeast-1"}}, "ap-northeast-1"},
      {{{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, "us-east-2"},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, std::nullopt},
      {{{"AWS_DEFAULT_REGION", "moon-1"}}, std::nullopt},
      {{{"AWS_REGION", " us-east-1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.env = c.env;
    // Only cases that resolve get a queued listing answer, because the other cases must not reach
    // the service.
    if (c.region) rig.scripted().answer(200, R"({"items":[]})");
    const auto report = rig.go();
    if (c.region) {
      ASSERT_TRUE(report.region);
      EXPECT_EQ(region_name(*report.region), *c.region);
      EXPECT_TRUE(report.ok());
      EXPECT_EQ(rig.connected, std::vector<std::string>{*c.region});
    } else {
      EXPECT_FALSE(report.region);
      EXPECT_FALSE(report.ok());
      // With no region, credentials and service are marked failed and skipped, and connect is
      // never called.
      EXPECT_EQ(shape(report), (std::vector<std::string>{"region failed", "credentials failed skipped",
                                                         "service failed skipped"}));
      EXPECT_TRUE(rig.connected.empty());
    }
  }
}

TEST(Preflight, AClientThatCannotBeBuiltFailsTheCredentialsLine) {
  Rig rig;
  rig.connect_refusal = "region \"a b\" is not a host label";
  // An unlisted region fails only as an advisory, so connect still runs. Its refusal becomes the
  // credentials detail, and the service check gives the reason it was skipped.
  const auto report = rig.go(unlisted_region("a b"));
  EXPECT_EQ(shape(report), (std::vector<std::string>{"region failed advisory", "credentials failed",
                                                     "service failed skipped"}));
  EXPECT_EQ(report.checks[1].detail, "region \"a b\" is not a host label");
  EXPECT_EQ(report.checks[2].detail, "not run: credentials did not resolve");
  EXPECT_TRUE(rig.scripted().sent().empty());
}

TEST(Preflight, RefusedCredentialsMakeNoCall) {
  Rig rig;
  rig.transport = std::make_shared<NoCredentials>();
  const auto report = rig.go(Region::us_west_2());
  EXPECT_EQ(shape(report), (std::vector<std::string>{"region ok", "credentials failed", "service failed skipped"}));
  EXPECT_EQ(report.checks[1].detail, "no keys here");
  // Refused credentials also carry a remedy telling the user how to supply keys.
  EXPECT_EQ(report.checks[1].remedy, "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID");
}

TEST(Preflight, TheListingIsOneGetOfOnePage) {
  Rig rig;
  // The nextToken "more" is not followed: one GET without a body, and the detail counts just the 2
  // items on that page.
  rig.scripted().answer(200, R"({"items":[{"imageArn":"a","createdAt":1},{"imageArn":"b","createdAt":2}],)"
                             R"("nextToken":"more"})");
  const auto report = rig.go(Region::eu_west_1());
  EXPECT_EQ(rig.scripted().paths(), std::vector<std::string>{"GET /2025-09-09/managed-zizorir-images"});
  EXPECT_EQ(rig.scripted().sent()[0].operation, "ListManagedZizorirImages");
  EXPECT_FALSE(rig.scripted().sent()[0].body);
  EXPECT_EQ(report.checks[2].detail,
            "ListManagedZizorirImages answered in eu-west-1 (2 managed base(s)); API version 2025-09-09");
  EXPECT_TRUE(report.ok());
}

TEST(Preflight, AnUnreadableAnswerFailsTheServiceLine) {
  Rig rig;
  // items must be an array. An object here fails the service check, whose detail starts with the
  // operation and region.
  rig.scripted().answer(200, R"({"items":{}})");
  const auto report = rig.go(Region::us_east_1());
  EXPECT_EQ(shape(report), (std::vector<std::string>{"region ok", "credentials ok", "service failed"}));
  EXPECT_EQ(report.checks[2].detail.rfind("ListManagedZizorirImages in us-east-1 failed: ", 0), 0u);
  EXPECT_FALSE(report.ok());
}

TEST(Preflight, ReportOkIgnoresOnlyTheAdvisoryLine) {
  PreflightReport report;
  // The region check fails but is not fatal, and the other two are then marked ok, so ok() is
  // true.
  report.checks = {PreflightCheck{.name = "region", .ok = false, .fatal = false, .ran = true, .detail = "", .remedy = ""},
                   failed_preflight_check("credentials", "", ""), failed_preflight_check("service", "", "")};
  report.checks[1].ok = report.checks[2].ok = true;
  EXPECT_TRUE(report.ok());
  // A check that was not run counts against ok() even though the failed region line did not; its
  // detail is "not run: " followed by the reason.
  report.checks[2] = not_run_preflight_check("service", "why");
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.checks[2].detail, "not run: why");
  EXPECT_FALSE(report.checks[2].ran);
}

}  // namespace
}  // namespace zz::preflight

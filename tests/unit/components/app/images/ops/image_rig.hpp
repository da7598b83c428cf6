// The image flows' test rig: the scripted control plane and fake clock of the control tests, plus
// counting entropy, S3 and STS that record what they were asked, and a sandbox holding the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/app/sandbox/sandbox.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"

namespace zz::images::testing {

using control::testing::FakeClock;
using control::testing::run;
using control::testing::ScriptedTransport;

// Deterministic entropy: each byte handed out is the next value of one running counter, so the
// first fill of 4 bytes gives 0,1,2,3 and the next fill continues at 4. The uint8_t counter wraps
// from 255 back to 0, so any ids or tokens built from it are reproducible from run to run.
class CountingEntropy final : public Entropy {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 0;
};

// Records what the image flows ask of AWS instead of doing it: identity lookups are counted and
// always succeed with a fixed string, and every upload succeeds.
class FakeAwsServices final : public AwsServices {
 public:
  boost::asio::awaitable<Result<std::string>> caller_identity() override {
    ++identity_calls;
    co_return std::string("123456789012");
  }
  boost::asio::awaitable<Status> put_object(std::string bucket, std::string key, std::string body) override {
    // Each upload is logged as "bucket/key" in call order, but put_bytes keeps only the size of
    // the latest body.
    puts.push_back(codec::cat(bucket, "/", key));
    put_bytes = body.size();
    co_return Status{};
  }
  int identity_calls = 0;
  std::vector<std::string> puts;
  std::size_t put_bytes = 0;
};

// Adapters in which only aws_services does anything: a daemon transport is always refused as
// Unexpected, clock() gives nullptr and warnings are dropped.
class ServicesAdapters final : public Adapters {
 public:
  explicit ServicesAdapters(std::shared_ptr<FakeAwsServices> s) : services_(std::move(s)) {}
  std::string debug() const override { return "ServicesAdapters"; }
  Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string, TimeSpan) override {
    return fail(ErrorKind::Unexpected, "no daemon here");
  }
  boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(Region) override {
    // Every call hands back the same FakeAwsServices that the rig holds, so a test reads the
    // recorded calls through rig.services.
    co_return std::shared_ptr<AwsServices>(services_);
  }
  std::shared_ptr<Clock> clock() override { return nullptr; }
  void warn(std::string_view) override {}

 private:
  std::shared_ptr<FakeAwsServices> services_;
};

// Members initialise in declaration order, and client is built from transport, clock and services,
// so these must stay declared above it; cell then wraps that same client.
struct ImageRig {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeAwsServices> services = std::make_shared<FakeAwsServices>();
  control::SharedClient client = std::make_shared<const control::ControlPlaneClient>(control::ControlPlaneClient{
      Region::us_east_1(), transport, clock, std::make_shared<CountingEntropy>(),
      std::make_shared<ServicesAdapters>(services), control::kDefaultDaemonPort});
  std::shared_ptr<sandbox::SharedSandbox> cell = sandbox::new_shared_sandbox(client);

  // Requests by operation name, in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    // Taken from everything the scripted transport has sent, in send order, so a test can check
    // which calls were made and in what sequence.
    for (const auto& r : transport->sent()) out.push_back(r.operation);
    return out;
  }
};

// Builds an image answer with the ARN "arn:img" and the name "web". extra is pasted raw after
// createdAt, so it must begin with a comma, e.g. `,"latestActiveImageVersion":"1.0"`.
inline std::string image_answer(std::string_view state, std::string_view extra = "") {
  return codec::cat(R"({"imageArn":"arn:img","name":"web","state":")", state, R"(","createdAt":1)", extra, "}");
}

// Every version built here has state FAILED; a test adds a stateReason or other fields through
// extra, which again must begin with a comma.
inline std::string version_item(std::string_view v, std::string_view extra = "") {
  return codec::cat(R"({"baseImageArn":"arn:base","buildRoleArn":"arn:role","codeArtifact":{"uri":"s3://b/k"},)",
                    R"("imageArn":"arn:img","imageVersion":")", v, R"(","state":"FAILED","status":"ACTIVE",)",
                    R"("createdAt":1.5)", extra, "}");
}

// Every build is imageVersion "1" on arm64 with chipset generation "4". The buildId and buildState
// come from the arguments.
inline std::string build_item(std::string_view id, std::string_view state, std::string_view extra = "") {
  return codec::cat(R"({"imageArn":"arn:img","imageVersion":"1","buildId":")", id, R"(","buildState":")", state,
                    R"(","architecture":"arm64","chipset":"graviton","chipsetGeneration":"4","createdAt":2)", extra,
                    "}");
}

// A listing page with no nextToken, so a reader stops after it; page({}) gives {"items":[]}.
inline std::string page(const std::vector<std::string>& items) {
  return codec::cat(R"({"items":[)", codec::join(items, ","), "]}");
}

}  // namespace zz::images::testing

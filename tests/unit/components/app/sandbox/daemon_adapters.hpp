// Adapters whose sessions reach the scripted daemon, and which keep the warning lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/unit/components/app/session/fake_daemon.hpp"

namespace zz::sandbox::testing {

// Test adapters: daemon_transport hands out the one transport given at construction, whatever
// endpoint and timeout are asked for, so sessions built through it reach the scripted daemon.
// aws_services always fails and clock is null.
class DaemonAdapters final : public Adapters {
 public:
  explicit DaemonAdapters(std::shared_ptr<DaemonTransport> t) : transport_(std::move(t)) {}
  std::string debug() const override { return "DaemonAdapters"; }
  Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string, TimeSpan) override { return transport_; }
  boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(Region) override {
    co_return fail(ErrorKind::Unexpected, "none");
  }
  std::shared_ptr<Clock> clock() override { return nullptr; }
  // Each warning line is appended in order, so tests can count the lines and compare their text.
  void warn(std::string_view line) override { warned.emplace_back(line); }
  std::vector<std::string> warned;

 private:
  std::shared_ptr<DaemonTransport> transport_;
};

}  // namespace zz::sandbox::testing

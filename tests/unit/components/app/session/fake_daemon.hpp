// Test doubles of the session's ports: a transport answering from a function and recording every
// request, a backend minting numbered tokens (optionally slowly, or failing), and a clock moved by
// hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/runtime/block_on.hpp"
#include "platform/runtime/sleep.hpp"

namespace zz::session::testing {

// The transport records each request before any delay or answer, so sent() lists requests still in
// flight.
class FakeTransport final : public DaemonTransport {
 public:
  using Answer = std::function<Result<DaemonResponse>(const DaemonRequest&)>;
  // With no answer function, every request gets status 200 and the body "{}".
  explicit FakeTransport(Answer answer = nullptr) : answer_(std::move(answer)) {}

  boost::asio::awaitable<Result<DaemonResponse>> send(DaemonRequest request) override {
    {
      std::lock_guard lock(mutex_);
      // The lock is released before the sleep, so sent() can be read while a delayed send is
      // pending.
      sent_.push_back(request);
    }
    // The delay is a real sleep, so tests that set it take real time.
    if (delay.count() > 0) {
      auto sleeping = rt::sleep(TimeSpan::from_chrono(delay));
      co_await std::move(sleeping);
    }
    if (!answer_) co_return DaemonResponse{200, {}, "{}", nullptr};
    co_return answer_(request);
  }
  // The streaming call ignores its time span and goes through send, so it is recorded and answered
  // the same way.
  boost::asio::awaitable<Result<DaemonResponse>> send_streaming(DaemonRequest request, TimeSpan) override {
    return send(std::move(request));
  }

  bool keeps_deadline() const override { return keeps; }

  // Returns a snapshot copied under the lock, not a live view.
  std::vector<DaemonRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::chrono::milliseconds delay{0};
  bool keeps = false;  // claims to keep each request's deadline (this fake never does)

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<DaemonRequest> sent_;
};

// The backend records each mint's port list and answers with a configured failure, a fixed token,
// or a numbered token.
class FakeBackend final : public SessionBackend {
 public:
  // The port-less mint is recorded as a mint for port 9000 alone.
  boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token() override { return mint_proxy_token_for_ports({9000}); }
  boost::asio::awaitable<Result<ProxyHeaders>> mint_proxy_token_for_ports(std::vector<std::uint16_t> ports) override {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      minted_ports_.push_back(ports);
      // n counts this call as well, so the first mint yields tok-1 and the second tok-2.
      n = static_cast<int>(minted_ports_.size());
    }
    if (delay.count() > 0) {
      auto sleeping = rt::sleep(TimeSpan::from_chrono(delay));
      co_await std::move(sleeping);
    }
    // A configured failure is checked before a fixed token, so failure wins when both are set.
    if (failure) co_return fail(Error(failure->first, failure->second));
    if (token) co_return *token;
    // The port header is always 9000, whatever ports were asked for.
    co_return ProxyHeaders{{"X-aws-proxy-auth", "tok-" + std::to_string(n)}, {"X-aws-proxy-port", "9000"}};
  }

  std::vector<std::vector<std::uint16_t>> minted_ports() const {
    std::lock_guard lock(mutex_);
    return minted_ports_;
  }

  std::chrono::milliseconds delay{0};
  std::optional<std::pair<ErrorKind, std::string>> failure;
  std::optional<ProxyHeaders> token;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint16_t>> minted_ports_;
};

// Elapsed time moves only through set(), while sleep waits in real time, so a test does not have
// to move the clock for a sleep to end.
class HandClock final : public Clock {
 public:
  std::string debug() const override { return "HandClock"; }
  TimeSpan elapsed() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  boost::asio::awaitable<void, boost::asio::any_io_executor> sleep(TimeSpan span) override {
    auto sleeping = rt::sleep(span);
    co_await std::move(sleeping);
  }
  TimeSpan unix_now() override { return unix_; }
  // Any code that asks for a calendar date fails under this clock.
  Result<CalendarDate> today_utc() override { return fail(ErrorKind::Unexpected, "no calendar in tests"); }

  void set(TimeSpan t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  TimeSpan unix_{1'700'000'000, 123};

 private:
  std::mutex mutex_;
  TimeSpan now_{};
};

// Adapters that hand out nothing but a clock; sessions under test bring their transport.
class NoAdapters final : public Adapters {
 public:
  std::string debug() const override { return "NoAdapters"; }
  // Building a transport always fails, so each session must get its transport from the builder.
  Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string, TimeSpan) override {
    return fail(ErrorKind::Unexpected, "could not build an HTTP client: none here");
  }
  boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(Region) override {
    co_return fail(ErrorKind::Unexpected, "none");
  }
  // Each call hands out a new HandClock, not the rig's clock; the rig passes its own clock to the
  // builder.
  std::shared_ptr<Clock> clock() override { return std::make_shared<HandClock>(); }
  void warn(std::string_view) override {}
};

// Owns the doubles that every session it builds shares.
struct Rig {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();

  // Each call builds a new session over the same transport, backend and clock; proxied false
  // leaves the backend out. The rig passes port 9000 and a 60 s request timeout unless told
  // otherwise.
  DaemonSession session(bool proxied = true, std::uint16_t port = 9000,
                        TimeSpan timeout = TimeSpan::from_secs(60)) const {
    SessionBuilder builder("vm.example", "agent-secret");
    builder.transport = transport;
    builder.port = port;
    builder.request_timeout = timeout;
    builder.with_clock(clock);
    if (proxied) builder.with_backend(backend);
    NoAdapters adapters;
    auto built = builder.build(adapters);
    // A failed build shows up as a test failure here.
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
};

// Drives a coroutine to completion on the calling thread and returns its result.
template <class T>
T run(boost::asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

// The lookup is exact and case-sensitive and returns the first match; "<absent>" lets tests assert
// that a header is missing.
inline std::string header(const DaemonRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

}  // namespace zz::session::testing

// Test doubles of the control plane's ports: a transport that answers from a script and records
// every request, and a clock whose time moves only when it is slept on (or as scripted).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "components/app/control/model/client.hpp"
#include "platform/runtime/block_on.hpp"

namespace zz::control::testing {

// One record per transport call, with the method kept as its token text; the body is empty for
// requests that carry none.
struct SentRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::string operation;
};

// Answers and failures wait in one FIFO script and are consumed one per call, and the mutex guards
// both the script and the log. The answer methods return *this so that scripts can be chained.
class ScriptedTransport final : public ControlTransport {
 public:
  // The next answer: a response with this status and body.
  ScriptedTransport& answer(std::uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    script_.push_back(ControlResponse{status, std::nullopt, std::move(body)});
    return *this;
  }
  // The next attempt gets no answer at all.
  ScriptedTransport& fail_with(ErrorKind kind, std::string message) {
    std::lock_guard lock(mutex_);
    script_.push_back(Error(kind, std::move(message)));
    return *this;
  }

  boost::asio::awaitable<Result<ControlResponse>> call(ControlRequest request) override {
    // This default is what the caller sees when the script runs dry: the test is marked failed,
    // but the code under test gets an error rather than a crash.
    std::variant<ControlResponse, Error> next = Error(ErrorKind::Unexpected, "script exhausted");
    {
      std::lock_guard lock(mutex_);
      // Every call is logged before the script is consulted, including calls that find it empty.
      sent_.push_back(SentRequest{control_method_token(request.method), request.path, request.body,
                                  request.operation});
      if (script_.empty()) {
        ADD_FAILURE() << "unscripted request " << request.operation << " " << request.path;
      } else {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    // The lock is released before the result leaves the coroutine.
    if (auto* response = std::get_if<ControlResponse>(&next)) co_return std::move(*response);
    co_return fail(std::move(std::get<Error>(next)));
  }

  // Credentials always succeed.
  boost::asio::awaitable<Status> credentials() override { co_return Status{}; }

  // Returns a copy, so callers read the log without holding the lock.
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Produces "METHOD path" strings, the form most tests compare against.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Counts answers never consumed; zero means the test used its script exactly.
  std::size_t unused() const {
    std::lock_guard lock(mutex_);
    return script_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::variant<ControlResponse, Error>> script_;
  std::vector<SentRequest> sent_;
};

// Time moves only by the sum of sleeps, unless scripted readings are queued.
class FakeClock final : public Clock {
 public:
  // Readings that elapsed() returns first, one per call; then the slept total.
  std::deque<TimeSpan> readings;
  std::vector<TimeSpan> sleeps;

  std::string debug() const override { return "FakeClock"; }
  // Scripted readings are used one per call until they run out, and after that the reading is the
  // total slept so far.
  TimeSpan elapsed() override {
    if (!readings.empty()) {
      TimeSpan r = readings.front();
      readings.pop_front();
      return r;
    }
    return now_;
  }
  // Records the span and advances time at once, without really waiting.
  boost::asio::awaitable<void, boost::asio::any_io_executor> sleep(TimeSpan span) override {
    sleeps.push_back(span);
    now_ = add(now_, span);
    co_return;
  }
  // Wall-clock time is fixed, so any value derived from it stays the same from run to run.
  TimeSpan unix_now() override { return TimeSpan::from_secs(1'700'000'000); }
  Result<CalendarDate> today_utc() override { return fail(ErrorKind::Unexpected, "no calendar in tests"); }

 private:
  // Carries whole seconds out of the summed nanoseconds: 0.6 s + 0.6 s gives 1,200,000,000 ns, so
  // seconds rise by 1 and 200,000,000 ns remain.
  static TimeSpan add(TimeSpan a, TimeSpan b) {
    const std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
    return TimeSpan{a.secs + b.secs + nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000)};
  }
  TimeSpan now_{};
};

// The transport and clock are shared with the client, so a test scripts answers and reads sleeps
// through the rig while the client uses the very same objects.
struct Rig {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ControlPlaneClient client{Region::us_east_1(), transport, clock, nullptr, nullptr, kDefaultDaemonPort};
};

// Blocks until the coroutine finishes and returns its result, so tests can call operations
// synchronously.
template <class T>
T run(boost::asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

}  // namespace zz::control::testing

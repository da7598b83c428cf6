// A scripted ControlTransport: answers each attempt with the next scripted outcome and records
// every request it was handed.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/control_port.hpp"

namespace zz::control::testing {

// The request is recorded before the script is read, so requests grows on every call, even a
// failed one. Queued outcomes are used in order, and the fallback answers only once the queue is
// empty.
class FakeTransport final : public ControlTransport {
 public:
  // Queues one response. error_type sits between status and body in ControlResponse, so a test can
  // name an error type with or without a body.
  void answer(std::uint16_t status, std::string body = "", std::optional<std::string> error_type = std::nullopt) {
    script_.push_back(ControlResponse{status, std::move(error_type), std::move(body)});
  }
  void answer_error(ErrorKind kind, std::string message) { script_.push_back(Error(kind, std::move(message))); }
  // Every later attempt gets this status.
  void answer_always(std::uint16_t status, std::string body = "") { fallback_ = ControlResponse{status, {}, body}; }

  boost::asio::awaitable<Result<ControlResponse>> call(ControlRequest request) override {
    requests.push_back(std::move(request));
    if (script_.empty()) {
      if (fallback_) co_return *fallback_;
      co_return fail(ErrorKind::Unexpected, "script exhausted");
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    // A queued Error comes back through fail, so the caller gets a failed Result instead of a
    // response.
    if (auto* e = std::get_if<Error>(&next)) co_return fail(std::move(*e));
    co_return std::get<ControlResponse>(std::move(next));
  }
  // Always succeeds with a default Status.
  boost::asio::awaitable<Status> credentials() override { co_return Status{}; }

  std::vector<ControlRequest> requests;

 private:
  // The front holds the next call's outcome, and both answer methods append at the back.
  std::deque<std::variant<ControlResponse, Error>> script_;
  std::optional<ControlResponse> fallback_;
};

}  // namespace zz::control::testing

/*
 * Runs one control-plane request through the transport inside the retry loop. A response counts as
 * an answer when its status is 2xx or one the caller accepts; any other response becomes the
 * mapped service error. call_control and call_control_accepting differ only in the accepted list,
 * and both use the system's retry hooks. call_control_with_hooks takes the hooks explicitly, and
 * post_empty_body_request builds POST requests whose body is "{}".
 */
#include "components/app/control/call/call_control.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "components/core/retry/retry.hpp"

namespace zz::control {
namespace {

// Unsigned wrap keeps this to one comparison: 250 gives 50 (true), 199 gives -1 cast to 65535
// (false), 300 gives 100 (false).
bool is_success(std::uint16_t status) { return static_cast<std::uint16_t>(status - 200) < 100; }

// One attempt: a fresh copy of the request, and a refusal turned into its error unless the caller
// takes that status as an answer.
boost::asio::awaitable<Result<ControlResponse>> attempt_once(std::shared_ptr<ControlTransport> transport,
                                                             const ControlRequest& request,
                                                             const std::vector<std::uint16_t>& accepted) {
  Result<ControlResponse> answer = co_await transport->call(request);
  // A transport failure is returned with its own kind, for the retry loop to judge.
  if (!answer) co_return answer;
  const std::uint16_t status = answer->status;
  if (is_success(status) || std::find(accepted.begin(), accepted.end(), status) != accepted.end()) {
    co_return answer;
  }
  // The mapped error's kind is what decides whether run_with_retries tries again.
  co_return fail(map_service_error(request.operation, *answer));
}

}  // namespace

boost::asio::awaitable<Result<ControlResponse>> call_control_with_hooks(std::shared_ptr<ControlTransport> transport,
                                                                        ControlRequest request,
                                                                        std::vector<std::uint16_t> accepted,
                                                                        retry::RetryHooks hooks) {
  // The captured references point at this coroutine's parameters, which live in its frame until
  // run_with_retries finishes; each call of the lambda starts a new attempt_once.
  std::function<boost::asio::awaitable<Result<ControlResponse>>()> attempt = [&transport, &request, &accepted] {
    return attempt_once(transport, request, accepted);
  };
  co_return co_await run_with_retries<ControlResponse>(std::move(attempt), std::move(hooks));
}

boost::asio::awaitable<Result<ControlResponse>> call_control(std::shared_ptr<ControlTransport> transport,
                                                             ControlRequest request) {
  co_return co_await call_control_with_hooks(std::move(transport), std::move(request), {}, retry::system_retry_hooks());
}

boost::asio::awaitable<Result<ControlResponse>> call_control_accepting(std::shared_ptr<ControlTransport> transport,
                                                                       ControlRequest request,
                                                                       std::vector<std::uint16_t> accepted) {
  co_return co_await call_control_with_hooks(std::move(transport), std::move(request), std::move(accepted),
                                             retry::system_retry_hooks());
}

ControlRequest post_empty_body_request(std::string path, const char* operation) {
  return ControlRequest{std::move(path), std::string("{}"), operation, ControlMethod::Post};
}

}  // namespace zz::control

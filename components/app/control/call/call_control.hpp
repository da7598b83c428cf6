// The retrying control-plane call: attempts through the transport on the retry schedule, and the
// mapping of a service refusal to the system's error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/retry/retry.hpp"
#include "components/core/prelude/control_port.hpp"

namespace zz::control {

// The first response with a 2xx status, or the error that ended the call. Only Retryable failures
// are retried, at most 5 times, sleeping on the runtime's timer between attempts.
boost::asio::awaitable<Result<ControlResponse>> call_control(std::shared_ptr<ControlTransport> transport,
                                                             ControlRequest request);

// The same, where the statuses in `accepted` are answers rather than refusals.
boost::asio::awaitable<Result<ControlResponse>> call_control_accepting(
    std::shared_ptr<ControlTransport> transport, ControlRequest request, std::vector<std::uint16_t> accepted);

// call_control_accepting with the waits and jitter given: tests drive the schedule without
// sleeping for real.
boost::asio::awaitable<Result<ControlResponse>> call_control_with_hooks(std::shared_ptr<ControlTransport> transport,
                                                                        ControlRequest request,
                                                                        std::vector<std::uint16_t> accepted,
                                                                        retry::RetryHooks hooks);

// The error for a response whose status is outside 200..299.
Error map_service_error(std::string_view operation, const ControlResponse& response);

// A body-less POST action: the body is "{}".
ControlRequest post_empty_body_request(std::string path, const char* operation);

}  // namespace zz::control

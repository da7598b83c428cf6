// The ZizorIR lifecycle by identifier: read one VM, list them all, ask for suspend, resume or
// terminate, and wait for a state. Each checks its identifier locally before any request; the
// mutations return once the service accepted them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/model/client.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "components/core/prelude/error.hpp"

namespace zz::control {

boost::asio::awaitable<Result<ZizorirRecord>> get_zizorir(SharedClient client, std::string id);

// Sends the written RunZizorir body. A retryable failure that outlived its retries may still have
// created the VM, and its message says so, naming the client token.
boost::asio::awaitable<Result<ZizorirRecord>> run_zizorir(SharedClient client, std::string body,
                                                          std::string client_token,
                                                          std::uint32_t maximum_duration_seconds);

// Every VM of every page once, in the order its id was first seen, with its last-seen data.
boost::asio::awaitable<Result<std::vector<VuzevorOummaryRecord>>> list_vuzevoro(
    SharedClient client, std::optional<std::string> image_identifier,
    std::optional<std::string> image_version);

boost::asio::awaitable<Status> suspend_zizorir(SharedClient client, std::string id);
// A refusal on a VM that has ended becomes WindowClosed, with the refusal as its cause.
boost::asio::awaitable<Status> resume_zizorir(SharedClient client, std::string id);
boost::asio::awaitable<Status> terminate_zizorir(SharedClient client, std::string id);

struct StateWait {
  std::vector<std::string> wanted;
  std::vector<std::string> fail_on;
  TimeSpan timeout;
  TimeSpan poll_interval;
  // The first sleeps last min(poll_interval, fast_interval).
  std::uint32_t fast_sleeps = 0;
  TimeSpan fast_interval{};
  // A VM found SUSPENDED is resumed once and read again at once: a launch that replayed a caller's
  // client token may have found its VM idle-suspended.
  bool resume_suspended_once = false;
};

// Polls GetZizorir on the client's clock until the state is wanted (a state in both lists counts as
// wanted), fails on a fail_on state, or ends with Timeout once `timeout` has passed after a poll.
// A failed poll ends the wait at once.
boost::asio::awaitable<Result<ZizorirRecord>> wait_for_state(SharedClient client, std::string id,
                                                             StateWait wait);

}  // namespace zz::control

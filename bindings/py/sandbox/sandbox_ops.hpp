// The operations behind the Python Sandbox's methods. Each holds the sandbox's lock from its
// first guard to its result (teardown takes it itself), and each takes what it uses by value:
// the operation outlives the Python call that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bindings/py/sandbox/sandbox.hpp"
#include "bindings/py/session/session.hpp"
#include "components/app/sandbox/launch_request.hpp"
#include "components/app/sandbox/teardown.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::py {

using SharedCell = std::shared_ptr<sandbox::SharedSandbox>;

// A sandbox of the region's client with no VM yet.
boost::asio::awaitable<Result<SandboxHandle>> new_sandbox_op(Region region);

// A sandbox for a VM another process launched.
boost::asio::awaitable<Result<SandboxHandle>> adopt_op(Region region, std::string zizorir_id, std::string endpoint,
                                                       std::string agent_token, std::optional<std::uint16_t> port);

// A sandbox for the VM registered as `name` in `store`, which must have been registered in `region`.
boost::asio::awaitable<Result<SandboxHandle>> from_name_op(Region region, std::string name,
                                                           std::shared_ptr<NameStore> store,
                                                           std::optional<std::uint16_t> port);

// The launch; the Session it gives reaches the sandbox's session through the sandbox's lock.
boost::asio::awaitable<Result<SessionHandle>> run_op(SharedCell cell, sandbox::RunRequest request);
boost::asio::awaitable<Result<SessionHandle>> wait_running_op(SharedCell cell, TimeSpan timeout);
boost::asio::awaitable<Result<std::string>> suspend_op(SharedCell cell);
boost::asio::awaitable<Result<SessionHandle>> resume_op(SharedCell cell);

// Leaving a `with` block: the default teardown, its report discarded. A VM the teardown could not
// end still bills, so that is said on standard error in one line. Always false: an exception
// raised in the block goes on.
boost::asio::awaitable<bool> leave_block_op(SharedCell cell);

}  // namespace zz::py

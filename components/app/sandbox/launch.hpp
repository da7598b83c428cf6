// The transition that gives a sandbox its one VM: the plan, the image resolved, one RunZizorir,
// the launch recorded, then the wait (or the session at once).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "components/app/sandbox/launch_request.hpp"
#include "components/app/sandbox/sandbox.hpp"

namespace zz::sandbox {

// The caller holds `cell->lock` for the whole call.
boost::asio::awaitable<Result<session::DaemonSession>> launch_sandbox(std::shared_ptr<SharedSandbox> cell,
                                                                      RunRequest request);

}  // namespace zz::sandbox

// Freezing and thawing a VM. The guest keeps its memory, so the token, files and exec records
// survive and nothing is delivered again on resume; the client refuses locally whatever its own
// recorded state rules out, because the service's refusals do not say which rule was broken.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/sandbox/sandbox.hpp"

namespace zz::sandbox {

inline constexpr TimeSpan kLifecycleTimeout = TimeSpan::from_secs(300);
inline constexpr TimeSpan kLifecyclePollInterval = TimeSpan::from_secs(5);

// "SUSPENDED", or "TERMINATED" for a VM that ended while suspending. The caller holds the lock.
boost::asio::awaitable<Result<std::string>> suspend_sandbox(std::shared_ptr<SharedSandbox> cell);

// The sandbox's session, now addressing the VM's new endpoint with no cached proxy token. The
// caller holds the lock.
boost::asio::awaitable<Result<session::DaemonSession>> resume_sandbox(std::shared_ptr<SharedSandbox> cell);

}  // namespace zz::sandbox

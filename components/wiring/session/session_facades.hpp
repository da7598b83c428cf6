// The builders that turn plain values into a daemon session for the Python Session class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/region.hpp"

namespace zz {

// The builder's missing transport and clock from the system adapters.
Result<session::DaemonSession> build_session_with_system_adapters(const session::SessionBuilder& builder);

// A proxied session to a VM launched elsewhere: tokens are minted through the region's control
// plane for `zizorir_id`. Sends nothing to the service or the daemon.
boost::asio::awaitable<Result<session::DaemonSession>> attach_session(std::string zizorir_id, std::string endpoint,
                                                                      std::string agent_token, Region region,
                                                                      std::optional<std::uint16_t> port,
                                                                      std::optional<TimeSpan> request_timeout);

}  // namespace zz

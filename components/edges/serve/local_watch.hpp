// Seeing a local client go while nothing reads its socket: a connection that waits for its far end
// (a guest's answer, a daemon's handshake) would otherwise learn that its client left only when it
// next writes to it, minutes later or never.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zz::serve {

enum class LocalGone { Closed, Reset };

// "it closed the connection" or "it reset the connection", to follow a sentence about the client.
std::string_view local_gone_text(LocalGone how);

// Whether the client of the connected socket `fd` has closed its sending side or reset the
// connection, looked at without reading: bytes it sent and nobody read yet stay where they are.
std::optional<LocalGone> local_client_gone_now(int fd);

// How often a wait looks: a client that goes is seen within this.
inline constexpr std::chrono::milliseconds kLocalWatchPeriod{100};

// Completes once the client of `fd` has gone (as above), looking every kLocalWatchPeriod on the
// caller's executor. `fd` must stay open while this waits; race it against the wait it guards
// and cancel it (awaitable operators' `||` does) when that wait ends first.
boost::asio::awaitable<LocalGone> local_client_gone(int fd);

}  // namespace zz::serve

#include "components/edges/serve/local_watch.hpp"

#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::serve {
namespace asio = boost::asio;

std::string_view local_gone_text(LocalGone how) {
  return how == LocalGone::Reset ? "it reset the connection" : "it closed the connection";
}

std::optional<LocalGone> local_client_gone_now(int fd) {
  // POLLRDHUP reports the client's end of sending even behind unread bytes, which a read could
  // only reach by consuming them; a reset raises POLLERR. Neither clears the socket's state.
  pollfd watched{fd, static_cast<short>(POLLRDHUP), 0};
  if (::poll(&watched, 1, 0) <= 0) return std::nullopt;
  if ((watched.revents & POLLERR) != 0) return LocalGone::Reset;
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLNVAL)) != 0) return LocalGone::Closed;
  return std::nullopt;
}

// A timer, not a readiness wait: the socket may stay readable with bytes nobody reads yet, and a
// readiness wait would then fire without end instead of waiting for the client to go.
asio::awaitable<LocalGone> local_client_gone(int fd) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto gone = local_client_gone_now(fd)) co_return *gone;
    timer.expires_after(kLocalWatchPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zz::serve

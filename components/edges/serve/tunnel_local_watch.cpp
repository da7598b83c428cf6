#include "components/edges/serve/tunnel_local_watch.hpp"

#include <algorithm>
#include <array>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Read in small steps: most clients send a request of a few bytes, or nothing, before the answer.
constexpr std::size_t kHeldStep = 4096;

}  // namespace

std::optional<std::string> local_gone(tcp::socket& local) {
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(local.native_handle(), SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err != 0) {
    return error_code(err, boost::system::system_category()).message();
  }
  pollfd watched{local.native_handle(), POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0) {
    return std::string("it hung up");
  }
  return std::nullopt;
}

asio::awaitable<void> watch_opening(tcp::socket& local, Opening& o) {
  for (;;) {
    if (!o.ended && o.held.size() < kHeldWhileOpening) {
      // Read into a piece of its own and kept only once read: a wait cancelled before the read
      // began throws out of the co_await, and must leave nothing unread in what is held.
      std::array<std::uint8_t, kHeldStep> piece;
      const std::size_t room = std::min(kHeldStep, kHeldWhileOpening - o.held.size());
      auto [ec, n] = co_await local.async_read_some(asio::buffer(piece.data(), room),
                                                    asio::as_tuple(asio::use_awaitable));
      o.held.insert(o.held.end(), piece.data(), piece.data() + n);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::eof) {
        // A client that asked something and ended its sending side waits for the answer.
        if (!o.held.empty()) {
          o.ended = true;
          continue;
        }
        o.gone = "it closed the connection";
        co_return;
      }
      if (ec) {
        o.gone = ec.message();
        co_return;
      }
      continue;
    }
    auto [ec] = co_await local.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (auto why = local_gone(local)) {
      o.gone = std::move(*why);
      co_return;
    }
  }
}

}  // namespace zz::serve

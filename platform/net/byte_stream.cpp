/*
 * Wraps the stream's asynchronous calls as coroutines that report an Io NetError instead of an
 * error code. The destructor and the closer both close the shared impl_.
 */
#include "platform/net/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zz::net {
namespace asio = boost::asio;

ByteStream::~ByteStream() {
  if (impl_) impl_->close();
}

asio::awaitable<NetResult<std::size_t>> ByteStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  // End of stream gets its own message rather than the error code's text.
  if (ec == asio::error::eof) co_return unexpected(net_error(NetErrorKind::Io, "the peer closed the connection"));
  if (ec) co_return unexpected(net_error(NetErrorKind::Io, ec.message()));
  co_return n;
}

asio::awaitable<NetResult<void>> ByteStream::write_all(asio::const_buffer buffer) {
  // async_write keeps writing until the whole buffer is sent or an error occurs, so the count is
  // not needed.
  auto [ec, n] = co_await asio::async_write(*this, buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return unexpected(net_error(NetErrorKind::Io, ec.message()));
  co_return NetResult<void>();
}

asio::awaitable<NetResult<void>> ByteStream::shutdown() {
  auto [ec] = co_await async_shutdown(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(net_error(NetErrorKind::Io, ec.message()));
  co_return NetResult<void>();
}

std::function<void()> ByteStream::closer() const {
  // The closer holds only a weak reference, so calling it after impl_ is gone does nothing.
  return [weak = std::weak_ptr<ByteStreamImpl>(impl_)] {
    if (auto impl = weak.lock()) impl->close();
  };
}

}  // namespace zz::net

// A bidirectional byte stream with its transport hidden: TCP, TLS over TCP, and later anything a
// connection can be tunnelled through. HTTP (and any other protocol code) is written once against
// this type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/error.hpp"

namespace zz::net {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// What a transport implements to be carried by a ByteStream. Operations are started from the
// stream's executor (a strand), one read and one write at a time, as with any Asio stream.
class ByteStreamImpl {
 public:
  virtual ~ByteStreamImpl() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void async_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void async_write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  // An orderly end: TLS close_notify, or a TCP half-close of the sending side.
  virtual void async_shutdown(DoneHandler handler) = 0;
  // An abrupt end: pending operations finish with operation_aborted.
  virtual void close() = 0;
  // True when an idle stream can carry another request: still open, and the peer has neither closed
  // it nor sent anything unasked.
  virtual bool idle_and_alive() const = 0;
  // The socket of a plain TCP stream with no operation pending, for a blocking caller that reads
  // and writes it itself (system calls on the descriptor, never through the stream); -1 for a
  // stream that can only be driven through its operations (TLS, a tunnel).
  virtual int plain_socket() const { return -1; }

  // Where ByteStream gathers the pieces of one write; a stream has one write in flight at a time.
  std::vector<unsigned char> write_gather;
  // What the protocol over this stream keeps from one exchange to the next (HTTP: its read
  // buffer), so that a kept connection does not allocate it again for every request.
  std::shared_ptr<void> between_exchanges;
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ByteStream() = default;  // empty; only for result slots that need a default
  explicit ByteStream(std::shared_ptr<ByteStreamImpl> impl) : impl_(std::move(impl)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream();

  executor_type get_executor() const { return impl_->get_executor(); }

  // The Asio stream interface (AsyncReadStream / AsyncWriteStream), so that generic algorithms and
  // Beast run over it. A read fills the first non-empty buffer of its sequence ("some" permits
  // that); a write gathers the front of its sequence into one buffer, so that an HTTP head of many
  // small pieces leaves in one system call (and one TLS record) rather than one per piece.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, boost::asio::mutable_buffer b) {
          impl->async_read_some(b, IoHandler(std::move(handler)));
        },
        token, first_buffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, boost::asio::const_buffer b) {
          impl->async_write_some(b, IoHandler(std::move(handler)));
        },
        token, gathered(buffers));
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl = impl_.get()](auto handler) { impl->async_shutdown(DoneHandler(std::move(handler))); }, token);
  }

  // Coroutine forms with the errors as values. A read of 0 bytes with no error does not happen:
  // the end of the stream is an Io error whose text says the peer closed it.
  boost::asio::awaitable<NetResult<std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<NetResult<void>> write_all(boost::asio::const_buffer buffer);
  boost::asio::awaitable<NetResult<void>> shutdown();

  void close() {
    if (impl_) impl_->close();
  }
  bool valid() const { return impl_ != nullptr; }
  bool idle_and_alive() const { return impl_->idle_and_alive(); }
  int plain_socket() const { return impl_->plain_socket(); }
  std::shared_ptr<void>& between_exchanges() { return impl_->between_exchanges; }

  // A callback that closes this stream if it still exists; for watchdogs that must not keep it
  // alive. Call it on the stream's executor.
  std::function<void()> closer() const;

 private:
  template <class Buffer, class Seq>
  static Buffer first_buffer(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Up to this many bytes of a write are copied together; a larger first piece goes out alone.
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  template <class Seq>
  boost::asio::const_buffer gathered(const Seq& seq) {
    const auto first = first_buffer<boost::asio::const_buffer>(seq);
    if (first.size() >= kGatherLimit || boost::asio::buffer_size(seq) == first.size()) return first;
    auto& out = impl_->write_gather;
    out.clear();
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t take = std::min(b.size(), kGatherLimit - out.size());
      const auto* data = static_cast<const unsigned char*>(b.data());
      out.insert(out.end(), data, data + take);
      if (out.size() == kGatherLimit) break;
    }
    return boost::asio::const_buffer(out.data(), out.size());
  }

  std::shared_ptr<ByteStreamImpl> impl_;
};

}  // namespace zz::net

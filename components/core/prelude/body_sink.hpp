// Where a large answer body is written as it arrives, when the caller wants it in memory of its
// own (an object of another runtime, say) instead of in a string it would then copy: a download of
// hundreds of MiB then exists once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"

namespace zz {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer declares a body of `length` bytes, within the transfer's cap: memory for exactly
  // that many, asked at most once, before any body byte is read. The transfer alone writes it until
  // the send completes, and may leave it partly written when the send fails. An error ends the
  // transfer with it.
  virtual boost::asio::awaitable<Result<std::span<char>>> room_for(std::uint64_t length) = 0;
};

// Where a large answer body goes piece by piece as it arrives, for a consumer that works on it
// while the rest is on the wire (a tree extracted as it comes): nothing holds the whole body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The answer is a success; its declared length, if any, is within the transfer's cap. Called
  // once, before any piece.
  virtual boost::asio::awaitable<Status> begin(std::optional<std::uint64_t> length) = 0;
  // The body's next piece, in order. An error ends the transfer with it.
  virtual boost::asio::awaitable<Status> take(std::string piece) = 0;
};

}  // namespace zz

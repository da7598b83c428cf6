// A request body made while it is sent: a tree packed straight to the socket, say. Its length is
// known before the first byte (it goes out as Content-Length), so the peer can tell a body that
// stopped short from a whole one; a source that fails, or gives more or fewer bytes than it
// announced, ends the exchange with the connection closed mid-body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"

namespace zz::net {

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t length() const = 0;
  // The body's next bytes, valid until the next call; empty at the end. An error's text says why
  // the body could not go on.
  virtual boost::asio::awaitable<Expected<std::string_view, std::string>> next() = 0;
};

}  // namespace zz::net

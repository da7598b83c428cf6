// A daemon session reached directly, with no endpoint proxy: what the serve tests hand a tunnel or
// a forward as their session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/serve_port.hpp"

namespace zz::serve {

class DirectSession final : public ServeSession {
 public:
  explicit DirectSession(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string endpoint() const override { return endpoint_; }
  std::string agent_token() const override { return "t"; }
  bool proxied() const override { return false; }
  std::uint64_t mint_count() const override { return 0; }
  boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> tunnel_subprotocols() override {
    co_return std::optional<std::vector<std::string>>();
  }
  boost::asio::awaitable<Result<HeaderPairs>> forward_headers(std::uint16_t) override { co_return HeaderPairs{}; }

 private:
  std::string endpoint_;
};

}  // namespace zz::serve

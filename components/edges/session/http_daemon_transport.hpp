// The daemon transport over the HTTP client: one client per session, whole bodies under a cap and a
// per-read idle limit, or a streamed body whose every piece must arrive within a silence limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "components/core/prelude/daemon_port.hpp"
#include "platform/net/http_client.hpp"

namespace zz::session {

struct DaemonBodyCaps {
  std::size_t success = std::size_t{512} * 1024 * 1024;  // a 2xx body read whole
  std::size_t other = 64 * 1024;                         // any other body, both ways of sending
};

// The endpoint with "https://" in front unless it names http:// or https:// itself, without any
// trailing "/".
std::string daemon_base_url(std::string_view endpoint);

class HttpDaemonTransport final : public DaemonTransport {
 public:
  // Unexpected "could not build an HTTP client: {}" when the TLS settings do not load.
  static Result<std::shared_ptr<HttpDaemonTransport>> create(std::string endpoint, TimeSpan request_timeout,
                                                            net::TlsConfig tls, DaemonBodyCaps caps = {});

  boost::asio::awaitable<Result<DaemonResponse>> send(DaemonRequest request) override;
  boost::asio::awaitable<Result<DaemonResponse>> send_streaming(DaemonRequest request, TimeSpan silence) override;
  bool keeps_deadline() const override;

  const std::string& base() const { return shared_->base; }
  // The session's HTTP client, whose trust and settings connections made beside it reuse.
  const net::HttpClient& client() const { return shared_->client; }

  struct Shared {
    std::string base;
    TimeSpan request_timeout;
    DaemonBodyCaps caps;
    net::HttpClient client;
  };

 private:
  explicit HttpDaemonTransport(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace zz::session

// An HTTP/1.1 client over ByteStream: one request at a time per connection, connections kept and
// capped per origin (pool.hpp), no redirects followed, request bodies from memory and response bodies
// either streamed (read the head, then pull the body) or read whole under a size cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "platform/net/byte_stream.hpp"
#include "platform/net/error.hpp"
#include "platform/net/headers.hpp"
#include "platform/net/pool.hpp"
#include "platform/net/proxy.hpp"
#include "platform/net/body_source.hpp"
#include "platform/net/tls.hpp"

namespace zz::net {

// A request timeout of this value means none: the request may run as long as its body flows.
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect plus TLS handshake
  // From the start of the request to the end of its response body; kNoTimeout for none.
  std::chrono::milliseconds request_timeout = kNoTimeout;
  TlsConfig tls;
  PoolLimits pool;
  // HTTPS requests to hosts it does not exempt go through this proxy's CONNECT tunnels.
  std::optional<ProxySettings> proxy;
};

struct HttpRequest {
  // The bytes that will be sent: the shared body when set, else `body`.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  std::string method = "GET";  // the token as sent
  std::string url;             // absolute http or https URL
  Headers headers;             // sent as given; Host is added unless present, Content-Length from the body
  std::string body;
  // Sent instead of `body` when set: bytes shared with the caller and never copied, so a large
  // upload repeated by several attempts stays one buffer.
  std::shared_ptr<const std::string> shared_body;
  // A body sent in place from memory the caller keeps alive until `send` completes, for payloads
  // too large to copy (uploads). Used when `body` is empty and there is no shared body.
  std::vector<boost::asio::const_buffer> borrowed_body;
  // A body produced while it is sent, used when none of the above is given. It is pulled at most
  // once: a request whose body was begun is never sent again on a fresh connection.
  std::shared_ptr<BodySource> body_source;
  std::optional<std::chrono::milliseconds> timeout;          // replaces the client's request_timeout
  std::optional<std::chrono::milliseconds> connect_timeout;  // replaces the client's connect_timeout
  // Bounds the wait for the response head (from the start of the request) when the request has no
  // overall deadline, so that a peer that never answers cannot hold a long-lived stream before its
  // first byte. Passing it fails with HeadTimeout.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Each write of the request (head, then the body piece by piece) must be taken by the peer within
  // this limit, else IdleWrite; and `head_timeout` then counts from the request's last byte, so a
  // large upload on a slow link lives as long as it moves. The overall deadline, if any, still holds.
  std::optional<std::chrono::milliseconds> write_idle_limit;
  // Stream for an answer read as long as it lasts (events, a session): outside the origin's cap.
  ConnectionUse use = ConnectionUse::Exchange;
};

// The connection of a 101 answer, taken over from its response.
struct UpgradedConnection {
  ByteStream stream;
  std::string read_ahead;  // bytes the server sent right after the 101 head
};

// A response whose head has been read. Its body is pulled with read_some or read_body; when the
// body ends on a keep-alive connection, the connection goes back to the pool. Dropping a response
// before its body ends closes the connection. Not for concurrent reads.
class HttpResponse {
 public:
  HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  std::optional<std::uint64_t> content_length() const;
  bool body_done() const;

  // From now on each body read fails with IdleRead when no byte arrives within `limit` (the
  // request's overall deadline, when earlier, still applies as such); kNoTimeout lifts it.
  void set_idle_limit(std::chrono::milliseconds limit);

  // Some body bytes into `buffer`; 0 once the body has ended.
  boost::asio::awaitable<NetResult<std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  // The rest of the body; more than `cap` bytes is a BodyTooLarge error (checked against
  // Content-Length first, so such a body is not read at all).
  boost::asio::awaitable<NetResult<std::string>> read_body(std::size_t cap);
  // The rest of a body whose length the head declared, into `into`, which must be exactly as long
  // as what is left of it (else InvalidRequest, and nothing is read). The bytes go from the
  // connection straight into `into`, not through the parser's buffer: a large download is neither
  // copied nor read in small pieces.
  boost::asio::awaitable<NetResult<void>> read_body_into(boost::asio::mutable_buffer into);

  // For a 101 answer: the connection itself, with the bytes already read past the head. The
  // response reads nothing more. Fails for any other status, or when called twice.
  boost::asio::awaitable<NetResult<UpgradedConnection>> take_upgraded();

  struct State;
  explicit HttpResponse(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct FullResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

class HttpClient {
 public:
  // Fails only when the TLS settings cannot be loaded (kind Config).
  static NetResult<HttpClient> create(boost::asio::any_io_executor ex, HttpClientOptions options);
  // A client that verifies servers with `tls` (another client's, say) instead of loading the trust
  // of `options.tls`: loading a system trust store costs milliseconds, sharing one costs nothing.
  static HttpClient create_sharing_tls(boost::asio::any_io_executor ex, HttpClientOptions options, TlsContext tls);
  HttpClient();  // empty; only for result slots that need a default

  // Sends the request and reads the response head. Any status is a response.
  boost::asio::awaitable<NetResult<HttpResponse>> send(HttpRequest request) const;
  // send, then read_body(body_cap).
  boost::asio::awaitable<NetResult<FullResponse>> fetch(HttpRequest request, std::size_t body_cap) const;

  const HttpClientOptions& options() const;
  // The trust this client verifies servers with, for connections it does not make itself.
  TlsContext tls_context() const;
  // True in a process forked after this client was made: its connections are the parent's.
  bool made_before_fork() const;
  // Idle pooled connections of the URL's origin (for tests and diagnostics).
  std::size_t idle_connections(const std::string& url) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zz::net

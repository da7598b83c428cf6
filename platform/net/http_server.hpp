// The server side of one HTTP/1 connection: requests read one at a time (HTTP/1.0 and 1.1, kept
// alive), each handed to a handler whose response is framed and written here; a 101 response
// ends the HTTP part and gives the connection back for whatever was upgraded to. Failures are
// described in fixed words that callers can report as they stand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "platform/net/byte_stream.hpp"
#include "platform/net/error.hpp"
#include "platform/net/headers.hpp"

namespace zz::net {

struct ServerSettings {
  // The head of every request (the first and each later one) must arrive within this time from
  // the moment the server starts waiting for it.
  std::chrono::milliseconds header_timeout{5000};
  // The read buffer, and so the largest request head; also the most the write side buffers.
  std::size_t buffer_limit = 64 * 1024;
};

// How reading a whole request body failed.
enum class BodyReadError { TooLarge, TimedOut, Malformed };

class HttpServerConnection;

// The body of the request being served, read through the connection that carries it.
class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::shared_ptr<HttpServerConnection> conn) : conn_(std::move(conn)) {}
  // The whole body, counted against `limit` (more is TooLarge), under `deadline`. Trailer fields
  // of a chunked body are read and dropped. An "Expect: 100-continue" is answered first.
  boost::asio::awaitable<Expected<std::string, BodyReadError>> read_all(std::size_t limit,
                                                                        std::chrono::steady_clock::time_point deadline);
  // The same body as pieces that together hold it, each allocated once: a body of unknown length
  // (chunked) then costs about its own size in memory, never a string grown by doubling past it.
  boost::asio::awaitable<Expected<std::vector<std::string>, BodyReadError>> read_all_pieces(
      std::size_t limit, std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<HttpServerConnection> conn_;
};

struct ServerRequest {
  std::string method;
  std::string target;    // as the client sent it
  unsigned version = 11;  // 10 or 11
  Headers headers;       // in the order received, every occurrence kept
  RequestBody body;
};

// A response body, pulled chunk by chunk as the connection writes it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next chunk, valid until the next call; none at the end. An error cuts the response short
  // and ends the connection.
  virtual boost::asio::awaitable<NetResult<std::optional<std::span<const unsigned char>>>> next() = 0;
  // The body's exact length when known: the response then carries it as its Content-Length.
  virtual std::optional<std::uint64_t> exact_size() const = 0;
};

// A body of bytes held in memory.
std::unique_ptr<ResponseBody> bytes_body(std::string bytes);

struct ServerResponse {
  unsigned status = 200;
  // Sent as given, except Content-Length and Transfer-Encoding, which the server sets from the
  // body (kept only on answers that carry no body: HEAD, 1xx, 204, 304), and Date, which it adds.
  Headers headers;
  std::unique_ptr<ResponseBody> body;  // none: empty
};

using ServerHandler = std::function<boost::asio::awaitable<NetResult<ServerResponse>>(ServerRequest)>;

enum class ServerFailure {
  HeaderTimeout,  // "read header from client timeout"
  Service,        // "error from user's Service": the handler failed
  BodyStream,     // "error from user's Body stream": a response body failed midway
  Incomplete,     // "connection closed before message completed"
  HeadTooLarge,   // "message head is too large"
  Http2Preface,   // "invalid HTTP version parsed (found HTTP2 preface)"
  Parse,          // a request that is not valid HTTP/1 (answered 400 first)
  Io,             // the connection failed while writing a response
};

struct ServerError {
  ServerFailure kind;
  std::string description;
};

// How a connection's HTTP part ended.
struct ServerEnd {
  std::optional<ServerError> error;  // none: the client ended it, or a response said close
  bool upgraded = false;             // a 101 went out: `stream` and `read_ahead` are the upgraded connection
  ByteStream stream;                 // the connection, given back
  std::string read_ahead;            // bytes read beyond the last request
};

// Serves requests on `stream` until the client ends the connection, a response closes it, a 101
// upgrades it, or it fails. Runs on the stream's strand.
boost::asio::awaitable<ServerEnd> serve_http1(ByteStream stream, ServerSettings settings, ServerHandler handler);

// The fixed words of each failure.
std::string_view server_failure_text(ServerFailure kind);

}  // namespace zz::net

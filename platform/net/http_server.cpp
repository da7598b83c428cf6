// The HTTP/1 server connection. Beast parses request heads and bodies and writes responses; the
// reads are driven here so that every wait has a deadline and read-ahead bytes can be given back.
#include "platform/net/http_server.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// Maps each ServerFailure to the fixed text its errors carry; the return after the switch covers
// values outside the listed enumerators.
std::string_view server_failure_text(ServerFailure kind) {
  switch (kind) {
    case ServerFailure::HeaderTimeout: return "read header from client timeout";
    case ServerFailure::Service: return "error from user's Service";
    case ServerFailure::BodyStream: return "error from user's Body stream";
    case ServerFailure::Incomplete: return "connection closed before message completed";
    case ServerFailure::HeadTooLarge: return "message head is too large";
    case ServerFailure::Http2Preface: return "invalid HTTP version parsed (found HTTP2 preface)";
    case ServerFailure::Parse: return "invalid HTTP request";
    case ServerFailure::Io: return "connection error";
  }
  return "connection error";
}

namespace {

// Builds an error whose message is the kind's fixed text; parse errors in read_head carry the
// parser's own message instead.
ServerError failure(ServerFailure kind) { return ServerError{kind, std::string(server_failure_text(kind))}; }

// A response body handed out as one piece: the first next() yields the whole string and every
// later call yields the end, so an empty string ends at once.
class BytesBody final : public ResponseBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<NetResult<std::optional<std::span<const unsigned char>>>> next() override {
    if (given_ || bytes_.empty()) co_return std::nullopt;
    given_ = true;
    co_return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
  }
  // Reports what is still to come, the full length before the piece is taken and 0 after;
  // write_response reads it before pulling anything, so the header gets the string's length.
  std::optional<std::uint64_t> exact_size() const override { return given_ ? 0 : bytes_.size(); }

 private:
  std::string bytes_;
  bool given_ = false;
};

// The IMF-fixdate of now, as the Date header carries it; independent of the process's locale.
std::string http_date() {
  // Day and month names come from these tables rather than strftime, so the locale cannot change
  // them; tm_wday (0–6) and tm_mon (0–11) index them directly.
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm t {};
  // gmtime_r gives UTC, which the trailing "GMT" requires; the formatted text is 29 characters,
  // well within the 40-byte buffer.
  gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[static_cast<std::size_t>(t.tm_wday)],
                t.tm_mday, months[static_cast<std::size_t>(t.tm_mon)], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

// True when any field named `name` lists `token` in its comma-separated value, both compared with
// header_name_equals: "Connection: keep-alive, close" lists "close".
bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const HeaderField& f : headers) {
    if (!header_name_equals(f.name, name)) continue;
    for (auto t : http::token_list(f.value)) {
      if (header_name_equals(std::string_view(t.data(), t.size()), token)) return true;
    }
  }
  return false;
}

// A request whose body framing could be read two ways: the connection cannot be trusted past it.
bool ambiguous_framing(const Headers& headers) {
  // Content-Length values are compared after trimming blanks, so the same length repeated is
  // accepted and two different lengths are ambiguous.
  std::optional<std::string_view> length;
  bool te = false;
  std::string_view last_coding;
  for (const HeaderField& f : headers) {
    if (header_name_equals(f.name, "content-length")) {
      const std::string_view v = codec::trim_blanks(f.value);
      if (length && *length != v) return true;
      length = v;
    } else if (header_name_equals(f.name, "transfer-encoding")) {
      te = true;
      // The last coding is taken across all Transfer-Encoding fields, so the final field's final
      // token decides.
      for (auto t : http::token_list(f.value)) last_coding = std::string_view(t.data(), t.size());
    }
  }
  // Transfer-Encoding with any Content-Length is ambiguous; so is a coding list not ending in
  // chunked: "gzip, chunked" passes, "chunked, gzip" does not.
  if (te && length) return true;
  return te && !header_name_equals(last_coding, "chunked");
}

// HEAD answers, 1xx, 204 and 304 have no body whatever their headers say.
bool carries_no_body(const std::string& method, unsigned status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::unique_ptr<ResponseBody> bytes_body(std::string bytes) { return std::make_unique<BytesBody>(std::move(bytes)); }

// Per-connection state shared by the serve_http1 loop and each RequestBody it hands out; the
// buffer's max_size is buffer_limit, which bounds both a request head and read-ahead.
class HttpServerConnection : public std::enable_shared_from_this<HttpServerConnection> {
 public:
  HttpServerConnection(ByteStream s, ServerSettings st) : stream(std::move(s)), settings(st), buffer(st.buffer_limit) {}

  // One read from the connection into the buffer, given up at `deadline`: false then (timed out),
  // with `ec` set on a failed read.
  asio::awaitable<bool> read_more(Clock::time_point deadline, error_code& ec) {
    // A full buffer reports buffer_overflow but still returns true, since nothing timed out;
    // read_head turns it into HeadTooLarge.
    if (buffer.size() >= buffer.max_size()) {
      ec = http::error::buffer_overflow;
      co_return true;
    }
    // Each read takes at most 16 KiB, less when the buffer is near its cap.
    const std::size_t room = std::min<std::size_t>(16 * 1024, buffer.max_size() - buffer.size());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // The read races the timer; the awaitable operator cancels whichever loses, and index 1 means
    // the deadline came first.
    auto raced = co_await (stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return false;
    auto [rec, n] = std::get<0>(raced);
    // Bytes that arrived are committed even when the read also reports an error, so they stay
    // visible as read-ahead.
    buffer.commit(n);
    ec = rec;
    co_return true;
  }

  asio::awaitable<error_code> write_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  ByteStream stream;
  ServerSettings settings;
  beast::flat_buffer buffer;
  // Emplaced afresh for each request, since a parser handles one message.
  std::optional<http::request_parser<http::buffer_body>> parser;
  // Set from the request head and cleared by the first body read, so 100 Continue is sent at most
  // once.
  bool expect_continue = false;
  bool body_failed = false;
};

namespace {

// The pieces grow from this size to the largest one, so that a small body takes little and a large
// one a few allocations.
constexpr std::size_t kFirstPiece = 64 * 1024;
// Piece capacities go 64 KiB, 128 KiB, 256 KiB, 512 KiB, then 1 MiB each.
constexpr std::size_t kLargestPiece = 1024 * 1024;

// Appends to the last piece while it has room, else to a new one twice its size.
void append_piece(std::vector<std::string>& pieces, const char* data, std::size_t n) {
  // Example: 100 KiB into no pieces fills a new 64 KiB piece, then puts the remaining 36 KiB into
  // a new 128 KiB one.
  while (n > 0) {
    if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
      const std::size_t size = pieces.empty() ? kFirstPiece : std::min(kLargestPiece, 2 * pieces.back().capacity());
      pieces.emplace_back().reserve(size);
    }
    std::string& last = pieces.back();
    const std::size_t take = std::min(n, last.capacity() - last.size());
    last.append(data, take);
    data += take;
    n -= take;
  }
}

}  // namespace

// Joins the pieces into one string, costing one more copy of the body than read_all_pieces.
asio::awaitable<Expected<std::string, BodyReadError>> RequestBody::read_all(std::size_t limit, Clock::time_point deadline) {
  auto pieces = co_await read_all_pieces(limit, deadline);
  if (!pieces) co_return unexpected(pieces.error());
  std::string out;
  for (const std::string& piece : *pieces) out += piece;
  co_return out;
}

asio::awaitable<Expected<std::vector<std::string>, BodyReadError>> RequestBody::read_all_pieces(std::size_t limit,
                                                                                               Clock::time_point deadline) {
  auto conn = conn_;  // the connection outlives this read
  auto& p = *conn->parser;
  // Continue is written only when the body is not already complete, since a client may send it
  // without waiting; a failed write ends the read as Malformed.
  if (conn->expect_continue) {
    conn->expect_continue = false;
    if (!p.is_done()) {
      error_code wec = co_await conn->write_continue();
      if (wec) {
        conn->body_failed = true;
        co_return unexpected(BodyReadError::Malformed);
      }
    }
  }
  std::vector<std::string> out;
  std::size_t total = 0;
  std::array<char, 16 * 1024> chunk;
  p.eager(true);  // through every chunk the buffer holds, not one piece per call
  while (!p.is_done()) {
    if (conn->buffer.size() > 0) {
      // The parser writes decoded body bytes into `chunk` and lowers body().size by what it wrote,
      // so `filled` is chunk size minus what remains.
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      error_code ec;
      const std::size_t used = p.put(conn->buffer.data(), ec);
      conn->buffer.consume(used);
      const std::size_t filled = chunk.size() - p.get().body().size;
      // The cap is checked before appending, so the pieces never exceed `limit`: limit 10, total
      // 8, filled 4 fails with TooLarge.
      if (total + filled > limit) {
        conn->body_failed = true;
        co_return unexpected(BodyReadError::TooLarge);
      }
      append_piece(out, chunk.data(), filled);
      total += filled;
      // need_more and need_buffer only mean the parser wants more input or room; any other error
      // is a broken body.
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        conn->body_failed = true;
        co_return unexpected(BodyReadError::Malformed);
      }
      // The buffer is tried again while it makes progress; only when the parser took nothing and
      // wrote nothing does the loop read from the socket.
      if (p.is_done() || filled > 0 || used > 0 || ec == http::error::need_buffer) continue;
    }
    error_code rec;
    // One deadline covers the whole body, not each read.
    if (!co_await conn->read_more(deadline, rec)) {
      conn->body_failed = true;
      co_return unexpected(BodyReadError::TimedOut);
    }
    if (rec) {
      conn->body_failed = true;
      co_return unexpected(BodyReadError::Malformed);
    }
  }
  co_return out;
}

namespace {

using Conn = std::shared_ptr<HttpServerConnection>;

// Hands the stream back together with any buffered bytes not yet parsed, such as bytes that
// followed a 101 head.
ServerEnd ended(Conn& c, std::optional<ServerError> error, bool upgraded = false) {
  ServerEnd end;
  end.error = std::move(error);
  end.upgraded = upgraded;
  auto data = c->buffer.cdata();
  end.read_ahead.assign(static_cast<const char*>(data.data()), data.size());
  end.stream = std::move(c->stream);
  return end;
}

// Reads the next request head. None with no error: the client closed between requests.
asio::awaitable<std::optional<ServerError>> read_head(Conn c, bool& closed_clean) {
  closed_clean = false;
  auto& p = *c->parser;
  // The header timeout counts once per head, across all the reads it takes.
  const auto deadline = Clock::now() + c->settings.header_timeout;
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  for (;;) {
    if (c->buffer.size() > 0) {
      const std::string_view seen(static_cast<const char*>(c->buffer.cdata().data()), c->buffer.size());
      // The buffer is compared with as much of the HTTP/2 preface as it holds; only the complete
      // preface fails, a partial match still goes to the parser.
      if (seen.substr(0, kPreface.size()) == kPreface.substr(0, seen.size())) {
        if (seen.size() >= kPreface.size()) co_return failure(ServerFailure::Http2Preface);
      }
      error_code ec;
      const std::size_t used = p.put(c->buffer.data(), ec);
      c->buffer.consume(used);
      // Body bytes already buffered stay there for RequestBody to parse.
      if (p.is_header_done()) co_return std::nullopt;
      if (ec == http::error::header_limit) co_return failure(ServerFailure::HeadTooLarge);
      if (ec && ec != http::error::need_more) co_return ServerError{ServerFailure::Parse, ec.message()};
    }
    error_code rec;
    if (!co_await c->read_more(deadline, rec)) co_return failure(ServerFailure::HeaderTimeout);
    if (rec == http::error::buffer_overflow) co_return failure(ServerFailure::HeadTooLarge);
    // End of stream with nothing buffered is a clean close between requests; with a partial head
    // buffered it is Incomplete.
    if (rec == asio::error::eof) {
      if (c->buffer.size() == 0) {
        closed_clean = true;
        co_return std::nullopt;
      }
      co_return failure(ServerFailure::Incomplete);
    }
    if (rec) co_return failure(ServerFailure::Incomplete);
  }
}

// Always marks the connection to close, since each caller ends the connection after it.
asio::awaitable<error_code> write_plain(Conn c, unsigned status, std::string_view text) {
  http::response<http::string_body> res;
  res.result(status);
  res.version(11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.set(http::field::date, http_date());
  res.body() = std::string(text);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// Writes the response; false when it cannot go on (the error is set). `keep_alive` turns false
// when the body can only end with the connection.
asio::awaitable<bool> write_response(Conn c, const ServerRequest& req, ServerResponse resp, bool& keep_alive,
                                     std::optional<ServerError>& error) {
  http::response<http::buffer_body> res;
  res.result(resp.status);
  res.version(req.version == 10 ? 10 : 11);
  const bool no_body = carries_no_body(req.method, resp.status);
  for (const HeaderField& f : resp.headers) {
    // Date, Transfer-Encoding and, for responses that carry a body, Content-Length are set here
    // from the body, so the handler's values for them are dropped.
    if (header_name_equals(f.name, "date")) continue;
    if (header_name_equals(f.name, "transfer-encoding")) continue;
    if (!no_body && header_name_equals(f.name, "content-length")) continue;
    res.insert(f.name, f.value);
  }
  res.set(http::field::date, http_date());
  // A response with no body object counts as an exact size of 0, giving Content-Length: 0.
  std::optional<std::uint64_t> size = resp.body ? resp.body->exact_size() : std::optional<std::uint64_t>(0);
  if (!no_body) {
    // Framing: a known size gives Content-Length, HTTP/1.1 otherwise goes chunked, and HTTP/1.0
    // can only end the body by closing.
    if (size) {
      res.content_length(*size);
    } else if (req.version == 11) {
      res.chunked(true);
    } else {
      keep_alive = false;  // the end of the connection ends the body
    }
  }
  // A 101 response gets no keep-alive handling, since the connection is handed over.
  if (resp.status != 101) res.keep_alive(keep_alive);
  res.body().data = nullptr;
  // more=false tells the serializer the head is the whole message.
  res.body().more = !no_body && resp.body != nullptr;
  http::response_serializer<http::buffer_body> sr(res);
  auto [hec, hn] = co_await http::async_write_header(c->stream, sr, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    error = ServerError{ServerFailure::Io, hec.message()};
    co_return false;
  }
  if (no_body || !resp.body) co_return true;
  for (;;) {
    auto chunk = co_await resp.body->next();
    if (!chunk) {
      error = failure(ServerFailure::BodyStream);
      co_return false;
    }
    if (*chunk) {
      // Empty pieces are skipped instead of handed to the serializer.
      if ((*chunk)->empty()) continue;
      res.body().data = const_cast<unsigned char*>((*chunk)->data());
      res.body().size = (*chunk)->size();
      res.body().more = true;
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [ec, n] = co_await http::async_write(c->stream, sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer means the serializer wrote this piece and waits for the next, so it counts as
    // success.
    if (ec && ec != http::error::need_buffer) {
      error = ServerError{ServerFailure::Io, ec.message()};
      co_return false;
    }
    // The last write, with more=false, ends the body (the chunked terminator when chunked).
    if (!*chunk) co_return true;
  }
}

}  // namespace

// Serves requests one after another on one connection: read a head, call the handler, write its
// response, and loop while the connection can be kept; buffered bytes carry over to the next
// request.
asio::awaitable<ServerEnd> serve_http1(ByteStream stream, ServerSettings settings, ServerHandler handler) {
  auto c = std::make_shared<HttpServerConnection>(std::move(stream), settings);
  for (;;) {
    c->parser.emplace();
    // A head may be as large as the whole buffer.
    c->parser->header_limit(static_cast<std::uint32_t>(settings.buffer_limit));
    c->parser->body_limit(boost::none);  // the handler caps bodies itself
    c->expect_continue = false;
    c->body_failed = false;
    bool closed_clean = false;
    auto head_error = co_await read_head(c, closed_clean);
    if (closed_clean) co_return ended(c, std::nullopt);
    if (head_error) {
      // Only malformed or oversized heads get an answer (400 or 431); timeouts, early closes and
      // the HTTP/2 preface end without one.
      if (head_error->kind == ServerFailure::Parse || head_error->kind == ServerFailure::HeadTooLarge) {
        co_await write_plain(c, head_error->kind == ServerFailure::Parse ? 400 : 431, "the request is not valid HTTP/1\n");
      }
      co_return ended(c, std::move(head_error));
    }
    const auto& head = c->parser->get();
    ServerRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? 10 : 11;
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    // Ambiguous framing is refused before the handler runs, and the connection ends.
    if (ambiguous_framing(req.headers)) {
      co_await write_plain(c, 400, "the request's body framing is ambiguous\n");
      co_return ended(c, ServerError{ServerFailure::Parse, "the request's body framing is ambiguous"});
    }
    // Only HTTP/1.1 requests expecting 100-continue get the interim answer.
    c->expect_continue = req.version == 11 && lists_token(req.headers, "expect", "100-continue");
    bool keep_alive = head.keep_alive();
    req.body = RequestBody(c);
    // Kept because `req` is moved into the handler, and write_response needs the method for HEAD.
    const std::string method = req.method;
    auto answered = co_await handler(std::move(req));
    // A handler failure ends the connection with no response written.
    if (!answered) co_return ended(c, failure(ServerFailure::Service));
    ServerResponse resp = std::move(*answered);
    if (lists_token(resp.headers, "connection", "close")) keep_alive = false;
    // A request whose body was not read to its end leaves the connection at an unknown place.
    if (!c->parser->is_done()) keep_alive = false;
    // write_response reads only the method and version from the request.
    ServerRequest shape;
    shape.method = method;
    shape.version = c->parser->get().version() == 10 ? 10 : 11;
    const unsigned status = resp.status;
    std::optional<ServerError> error;
    const bool written = co_await write_response(c, shape, std::move(resp), keep_alive, error);
    if (!written) co_return ended(c, std::move(error));
    // After a 101 the stream and its read-ahead go to the caller, marked upgraded.
    if (status == 101) co_return ended(c, std::nullopt, true);
    if (!keep_alive) co_return ended(c, std::nullopt);
  }
}

}  // namespace zz::net

#include "components/edges/session/http_daemon_transport.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

using Shared = HttpDaemonTransport::Shared;

std::chrono::milliseconds millis_of(TimeSpan span) {
  const auto nanos = span.to_chrono();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(nanos);
  return ms >= net::kNoTimeout ? net::kNoTimeout - std::chrono::milliseconds(1) : ms;
}

Error wire_error(const DaemonRequest& r, net::NetError e) {
  // Not retryable: a retry in this process meets the same parent's client.
  if (e.kind == net::NetErrorKind::Forked) {
    return Error(ErrorKind::Precondition, codec::cat(r.method, " ", r.path, " was not sent: ", e.text));
  }
  std::string message = codec::cat(r.method, " ", r.path, " failed on the wire: ", e.text);
  return Error(ErrorKind::Retryable, WireKind::Transport, std::move(message)).with_source(std::move(e));
}

Error too_large_error(const DaemonRequest& r, std::size_t cap) {
  return Error(ErrorKind::Protocol, WireKind::TooLarge,
               codec::cat(r.method, " ", r.path, " response exceeds ", static_cast<std::uint64_t>(cap), " bytes"));
}

Error silent_error(const char* method, std::string_view path, TimeSpan silence) {
  return Error(ErrorKind::Retryable, WireKind::Transport,
               codec::cat(method, " ", path, " went silent for ", silence.secs,
                          "s, longer than the keepalive interval, so the connection is treated as dead"));
}

// A failure while a body was read whole.
Error body_error(const DaemonRequest& r, std::size_t cap, net::NetError e) {
  if (e.kind == net::NetErrorKind::BodyTooLarge) return too_large_error(r, cap);
  if (e.kind == net::NetErrorKind::IdleRead) return Error(ErrorKind::Retryable, WireKind::Transport, "response body went idle");
  return wire_error(r, std::move(e));
}

net::HttpRequest http_request_of(const Shared& t, DaemonRequest& r) {
  net::HttpRequest out;
  out.method = r.method;
  out.url = (r.endpoint.empty() ? t.base : daemon_base_url(r.endpoint)) + r.path;
  for (auto& [name, value] : r.headers) out.headers.add(name, value);
  out.body = std::move(r.body);
  for (std::string_view piece : r.borrowed_body) out.borrowed_body.push_back(asio::buffer(piece.data(), piece.size()));
  out.body_source = std::move(r.body_source);
  const auto limit = millis_of(r.timeout.value_or(t.request_timeout));
  if (r.transfer) {
    // Bounded by progress: a large body on a slow link lives as long as it moves.
    out.timeout = net::kNoTimeout;
    out.connect_timeout = std::min(limit, std::chrono::milliseconds(10'000));
    out.write_idle_limit = limit;
    out.head_timeout = limit;
  } else {
    out.timeout = limit;
  }
  return out;
}

// A failure while the request was sent or its head awaited.
Error send_error(const DaemonRequest& r, net::NetError e) {
  if (e.kind == net::NetErrorKind::IdleWrite) {
    return Error(ErrorKind::Retryable, WireKind::Transport, codec::cat(r.method, " ", r.path, " request body went idle"))
        .with_source(std::move(e));
  }
  if (e.kind == net::NetErrorKind::HeadTimeout) return request_overran(r.method, r.path).with_source(std::move(e));
  return wire_error(r, std::move(e));
}

DaemonResponse head_of(const net::HttpResponse& response) {
  DaemonResponse out;
  out.status = static_cast<std::uint16_t>(response.status());
  for (const net::HeaderField& f : response.headers()) {
    out.headers.insert_or_assign(codec::ascii_lower(f.name), json::utf8_lossy_prefix(f.value, f.value.size()));
  }
  return out;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The end of a body that was read before the answer was handed out.
class FinishedChunks final : public ChunkStream {
 public:
  asio::awaitable<Result<std::size_t>> read_some(std::span<char>) override { co_return std::size_t{0}; }
};

// A 2xx body still on the wire. Holds the answer (and with it the connection) until the body
// ends, fails or falls silent.
class LiveChunks final : public ChunkStream, public std::enable_shared_from_this<LiveChunks> {
 public:
  LiveChunks(net::HttpResponse response, TimeSpan silence, const char* method, std::string path)
      : response_(std::move(response)), silence_(silence), method_(method), path_(std::move(path)) {
    response_->set_idle_limit(millis_of(silence));
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    return read(shared_from_this(), into);
  }

 private:
  static asio::awaitable<Result<std::size_t>> read(std::shared_ptr<LiveChunks> self, std::span<char> into) {
    if (!self->response_) co_return std::size_t{0};
    auto read = co_await self->response_->read_some(asio::buffer(into.data(), into.size()));
    if (!read) {
      self->response_.reset();
      net::NetError e = std::move(read).error();
      if (e.kind == net::NetErrorKind::IdleRead) co_return fail(silent_error(self->method_, self->path_, self->silence_));
      std::string message = codec::cat(self->method_, " ", self->path_, " failed on the wire: ", e.text);
      co_return fail(Error(ErrorKind::Retryable, WireKind::Transport, std::move(message)).with_source(std::move(e)));
    }
    if (*read == 0) self->response_.reset();
    co_return *read;
  }

  std::optional<net::HttpResponse> response_;
  TimeSpan silence_;
  const char* method_;
  std::string path_;
};

// Each read goes to the stream as a string of its own, which the stream keeps while the next is read.
constexpr std::size_t kStreamPiece = 256 * 1024;

asio::awaitable<Status> stream_body(const DaemonRequest& r, std::size_t cap, net::HttpResponse& response) {
  const std::optional<std::uint64_t> length = response.content_length();
  // Refused before the stream begins, so that its consumer never starts for it.
  if (length && *length > cap) co_return fail(too_large_error(r, cap));
  auto beginning = r.body_stream->begin(length);
  ZZ_CO_CHECK(co_await std::move(beginning));
  std::uint64_t total = 0;
  std::unique_ptr<char[]> buffer(new char[kStreamPiece]);
  for (;;) {
    auto read = co_await response.read_some(asio::buffer(buffer.get(), kStreamPiece));
    if (!read) co_return fail(body_error(r, cap, std::move(read).error()));
    if (*read == 0) co_return Status();
    total += *read;
    if (total > cap) co_return fail(too_large_error(r, cap));
    auto taking = r.body_stream->take(std::string(buffer.get(), *read));
    ZZ_CO_CHECK(co_await std::move(taking));
  }
}

// When a request that is not a transfer must end: its timeout from now. The client's own deadline
// comes a little later, so a failure for its lapse comes after this.
std::optional<std::chrono::steady_clock::time_point> deadline_of(const Shared& t, const DaemonRequest& r) {
  using Clock = std::chrono::steady_clock;
  if (r.transfer) return std::nullopt;
  const auto now = Clock::now();
  const auto limit = millis_of(r.timeout.value_or(t.request_timeout));
  // A limit past the clock's range never lapses.
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) return std::nullopt;
  return now + limit;
}

// True when `e` is the request's deadline lapsing: the request road's own overrun, since the road
// leaves the deadline to this transport.
bool lapsed(std::optional<std::chrono::steady_clock::time_point> due, const net::NetError& e) {
  return e.kind == net::NetErrorKind::Timeout && due && std::chrono::steady_clock::now() >= *due;
}

asio::awaitable<Result<DaemonResponse>> send_whole(std::shared_ptr<const Shared> t, DaemonRequest r) {
  const auto due = deadline_of(*t, r);
  auto sent = co_await t->client.send(http_request_of(*t, r));
  if (!sent) {
    co_return fail(lapsed(due, sent.error()) ? request_overran(r.method, r.path) : send_error(r, std::move(sent).error()));
  }
  net::HttpResponse response = std::move(*sent);
  DaemonResponse out = head_of(response);
  const std::size_t cap = is_success(out.status) ? t->caps.success : t->caps.other;
  // A transfer's pieces each get the request's own timeout; any other body the session's.
  response.set_idle_limit(millis_of(r.transfer ? r.timeout.value_or(t->request_timeout) : t->request_timeout));
  if (r.body_sink && is_success(out.status) && response.content_length()) {
    const std::uint64_t length = *response.content_length();
    // Refused before the sink is asked for room, so that no memory is set aside for it.
    if (length > cap) co_return fail(too_large_error(r, cap));
    auto making_room = r.body_sink->room_for(length);
    ZZ_CO_ASSIGN(std::span<char> room, co_await std::move(making_room));
    auto reading = response.read_body_into(asio::buffer(room.data(), room.size()));
    auto read = co_await std::move(reading);
    if (!read) {
      co_return fail(lapsed(due, read.error()) ? request_overran(r.method, r.path)
                                               : body_error(r, cap, std::move(read).error()));
    }
    co_return out;
  }
  if (r.body_stream && !r.body_sink && is_success(out.status)) {
    auto streaming = stream_body(r, cap, response);
    ZZ_CO_CHECK(co_await std::move(streaming));
    co_return out;
  }
  auto body = co_await response.read_body(cap);
  if (!body) {
    co_return fail(lapsed(due, body.error()) ? request_overran(r.method, r.path)
                                             : body_error(r, cap, std::move(body).error()));
  }
  out.body = std::move(*body);
  co_return out;
}

asio::awaitable<Result<DaemonResponse>> send_stream(std::shared_ptr<const Shared> t, DaemonRequest r, TimeSpan silence) {
  net::HttpRequest request = http_request_of(*t, r);
  // A stream may stay open for hours: only silence ends it, before the head as after it.
  request.timeout = net::kNoTimeout;
  request.head_timeout = millis_of(silence);
  auto sent = co_await t->client.send(std::move(request));
  if (!sent) {
    net::NetError e = std::move(sent).error();
    if (e.kind == net::NetErrorKind::HeadTimeout) co_return fail(silent_error(r.method, r.path, silence));
    co_return fail(wire_error(r, std::move(e)));
  }
  net::HttpResponse response = std::move(*sent);
  DaemonResponse out = head_of(response);
  if (is_success(out.status)) {
    out.chunks = std::make_shared<LiveChunks>(std::move(response), silence, r.method, std::move(r.path));
    co_return out;
  }
  response.set_idle_limit(millis_of(silence));
  auto body = co_await response.read_body(t->caps.other);
  if (!body) co_return fail(body_error(r, t->caps.other, std::move(body).error()));
  out.body = std::move(*body);
  out.chunks = std::make_shared<FinishedChunks>();
  co_return out;
}

}  // namespace

std::string daemon_base_url(std::string_view endpoint) {
  std::string base(endpoint);
  if (!base.starts_with("http://") && !base.starts_with("https://")) base.insert(0, "https://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::shared_ptr<HttpDaemonTransport>> HttpDaemonTransport::create(std::string endpoint, TimeSpan request_timeout,
                                                                        net::TlsConfig tls, DaemonBodyCaps caps) {
  std::string base = daemon_base_url(endpoint);
  net::HttpClientOptions options;
  options.request_timeout = millis_of(request_timeout);
  options.tls = tls;
  auto ex = rt::shared_runtime().executor();
  // A daemon reached over plain HTTP (a local binary, a test server) needs no trust store unless a
  // request is later sent to an https endpoint (a resumed VM's), which then loads it.
  auto client = base.starts_with("http://")
                    ? net::NetResult<net::HttpClient>(
                          net::HttpClient::create_sharing_tls(ex, std::move(options), net::defer_tls_context(std::move(tls))))
                    : net::HttpClient::create(ex, std::move(options));
  if (!client) {
    net::NetError e = std::move(client).error();
    std::string message = codec::cat("could not build an HTTP client: ", e.text);
    return fail(Error(ErrorKind::Unexpected, std::move(message)).with_source(std::move(e)));
  }
  auto shared = std::make_shared<Shared>(Shared{std::move(base), request_timeout, caps, std::move(*client)});
  return std::shared_ptr<HttpDaemonTransport>(new HttpDaemonTransport(std::move(shared)));
}

asio::awaitable<Result<DaemonResponse>> HttpDaemonTransport::send(DaemonRequest request) {
  return send_whole(shared_, std::move(request));
}

bool HttpDaemonTransport::keeps_deadline() const { return true; }

asio::awaitable<Result<DaemonResponse>> HttpDaemonTransport::send_streaming(DaemonRequest request, TimeSpan silence) {
  return send_stream(shared_, std::move(request), silence);
}

}  // namespace zz::session

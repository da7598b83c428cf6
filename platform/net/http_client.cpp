// The HTTP client's exchange logic. This file and http_beast.cpp are the only users of Beast: its
// templates are instantiated here, once, over ByteStream.
#include "platform/net/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/codec/text.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/net/connect.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/pool.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/await_on.hpp"
#include "platform/runtime/caller_executor.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::net {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct HttpClient::Impl {
  Impl(asio::any_io_executor e, HttpClientOptions o, TlsContext t)
      : ex(std::move(e)), options(std::move(o)), tls(std::move(t)), pool(options.pool) {}
  // The runtime this client was made on; after a fork its sockets are shared with the parent and
  // its executor has no thread left, so the client refuses to send.
  const std::uint64_t generation = rt::runtime_generation();
  asio::any_io_executor ex;
  HttpClientOptions options;
  TlsContext tls;
  ConnectionPool pool;
};

struct HttpResponse::State {
  // `serial` runs the exchange's steps one at a time on the context the stream's I/O completes on:
  // the stream's own strand, or the task that uses the stream.
  State(ConnectionPool::Slot l, ByteStream s, asio::any_io_executor serial)
      : slot(std::move(l)),
        stream(std::move(s)),
        strand(std::move(serial)),
        deadline(strand),
        buffer_kept(kept_buffer(stream)),
        buffer(*buffer_kept) {
    fresh_parser();
  }

  // A parser for the next response head. An interim (1xx) head is complete in itself, so each head
  // of an exchange is read by a parser of its own.
  void fresh_parser() {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // callers cap bodies themselves
  }

  // The read buffer the connection's previous exchange left empty, or a new one. An empty flat
  // buffer makes Beast read 512 bytes at a time, so it starts with room for a TLS record or more;
  // and framing the parser cannot get past (a chunk line or trailer section that never ends)
  // would otherwise pile up in it without end.
  static std::shared_ptr<boost::beast::flat_buffer> kept_buffer(ByteStream& stream) {
    if (auto kept = std::static_pointer_cast<boost::beast::flat_buffer>(std::move(stream.between_exchanges()))) {
      return kept;
    }
    auto made = std::make_shared<boost::beast::flat_buffer>();
    made->reserve(64 * 1024);
    made->max_size(kReadBufferMax);
    return made;
  }
  // A little above the largest single read (kBodyReadAtMost below) plus the head limit.
  static constexpr std::size_t kReadBufferMax = 320 * 1024;
  ConnectionPool::Slot slot;  // the connection's place in its client's pool
  ByteStream stream;
  asio::any_io_executor strand;
  Deadline deadline;
  std::chrono::milliseconds timeout = kNoTimeout;
  // What the armed deadline stands for, so that its expiry is reported as that limit.
  enum class Watch { request, head, idle_read, idle_write } watch = Watch::request;
  std::optional<std::chrono::steady_clock::time_point> request_at;
  std::chrono::milliseconds head_timeout = kNoTimeout;
  std::chrono::milliseconds write_idle_limit = kNoTimeout;
  std::chrono::milliseconds idle_limit = kNoTimeout;  // set from any thread before a read starts
  std::shared_ptr<boost::beast::flat_buffer> buffer_kept;
  boost::beast::flat_buffer& buffer;  // *buffer_kept
  std::optional<http::response_parser<http::buffer_body>> parser;
  bool done = false;
  bool broken = false;
  bool write_failed = false;
  std::optional<std::string> source_failure;  // why a produced request body stopped
  // A body that had fully arrived with the head, read on the strand right after it, so that the
  // caller collects it without another trip to the strand. Served before anything else.
  std::optional<std::string> prefetched;
  std::size_t prefetched_at = 0;
  unsigned status = 0;
  std::string reason;
  Headers headers;
};

namespace {

NetResult<void> check_request(const HttpRequest& r) {
  if (!is_http_token(r.method)) {
    return unexpected(net_error(NetErrorKind::InvalidRequest, codec::cat("invalid HTTP method ", codec::quote(r.method))));
  }
  for (const HeaderField& f : r.headers) {
    if (!is_http_token(f.name)) {
      return unexpected(net_error(NetErrorKind::InvalidRequest, codec::cat("invalid header name ", codec::quote(f.name))));
    }
    if (!is_sendable_field_value(f.value)) {
      return unexpected(net_error(NetErrorKind::InvalidRequest,
                                  codec::cat("the value of header ", f.name, " contains a line break or NUL")));
    }
  }
  return {};
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::end_of_stream).category();
}

NetError timed_out_after(std::chrono::milliseconds timeout) {
  return net_error(NetErrorKind::Timeout,
                   codec::cat("the request timed out after ", static_cast<std::int64_t>(timeout.count()), " ms"));
}

// Describes a failed exchange step. A step that failed because the watchdog closed the stream is
// a timeout, whatever error the closing produced.
NetError step_failure(HttpResponse::State& s, std::string_view step, const error_code& ec) {
  s.broken = true;
  if (s.deadline.expired()) {
    switch (s.watch) {
      case HttpResponse::State::Watch::head:
        return net_error(NetErrorKind::HeadTimeout, codec::cat("no response head within ",
                                                               static_cast<std::int64_t>(s.head_timeout.count()), " ms"));
      case HttpResponse::State::Watch::idle_read:
        return net_error(NetErrorKind::IdleRead, codec::cat("no body bytes within the idle limit of ",
                                                            static_cast<std::int64_t>(s.idle_limit.count()), " ms"));
      case HttpResponse::State::Watch::idle_write:
        return net_error(NetErrorKind::IdleWrite, codec::cat("the peer took no request bytes within the idle limit of ",
                                                             static_cast<std::int64_t>(s.write_idle_limit.count()), " ms"));
      case HttpResponse::State::Watch::request:
        break;
    }
    return timed_out_after(s.timeout);
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return net_error(NetErrorKind::Io, codec::cat(step, ": the server closed the connection"));
  }
  if (ec == http::error::partial_message) {
    return net_error(NetErrorKind::Io, codec::cat(step, ": the connection ended in the middle of the message"));
  }
  if (is_http_error(ec)) {
    return net_error(NetErrorKind::Protocol, codec::cat(step, ": the answer is not valid HTTP/1.1 (", ec.message(), ")"));
  }
  return net_error(NetErrorKind::Io, codec::cat(step, ": ", ec.message()));
}

// Interim answers (100 Continue, 103 Early Hints and the like) come before the final one and are
// passed over: a request's answer is its final head, and a connection goes back to the pool only
// after that answer's body. 101 is final: the connection then belongs to what it switched to.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// How many interim heads a server may send before its final one; past that it is flooding the
// exchange rather than answering it.
constexpr unsigned kMaxInterimHeads = 16;

NetError too_many_interim(HttpResponse::State& s) {
  s.broken = true;
  return net_error(NetErrorKind::Protocol, codec::cat("reading the response head failed: the server sent more than ",
                                                      kMaxInterimHeads, " interim (1xx) answers before its final one"));
}

// Runs on the stream's strand once the body has ended.
void finish(HttpResponse::State& s) {
  s.done = true;
  s.deadline.disarm();
  // A 101's connection belongs to whatever it was upgraded to, never to the pool.
  bool reusable = s.status != 101 && s.parser->keep_alive() && !s.parser->need_eof() && s.buffer.size() == 0 && !s.broken;
  if (reusable) {
    // Empty, as reuse requires: the next exchange on this connection reads into it.
    s.stream.between_exchanges() = s.buffer_kept;
    s.slot.give_back(std::move(s.stream));
  }
}

asio::awaitable<NetResult<std::size_t>> body_some(HttpResponse::State& s, asio::mutable_buffer buf);

// Reads a body that is already in the buffer; leaves it to the caller's read if anything fails.
asio::awaitable<void> prefetch_body(HttpResponse::State& s, std::size_t length) {
  std::string body(length, '\0');
  std::size_t filled = 0;
  while (!s.done && filled < length) {
    auto n = co_await body_some(s, asio::buffer(body.data() + filled, length - filled));
    if (!n || *n == 0) co_return;  // the failure (or the end) is met again by the caller's read
    filled += *n;
  }
  body.resize(filled);
  s.prefetched = std::move(body);
}

// A request as it goes on the wire: the head, and the body as pieces of memory that outlive the
// exchange (the owned body lives here; a borrowed one is the caller's).
struct OutgoingRequest {
  http::request<http::empty_body> head;
  std::string owned_body;
  std::shared_ptr<const std::string> shared_body;
  std::vector<asio::const_buffer> body;
  std::shared_ptr<BodySource> source;  // instead of `body`
  bool source_pulled = false;
};

// Up to this many bytes go per write, so that the write idle limit measures progress, not the
// whole body.
constexpr std::size_t kWritePiece = 256 * 1024;

// Arms the deadline for one write under the write idle limit, unless the request's own deadline
// comes first.
void arm_write(HttpResponse::State& s) {
  if (s.write_idle_limit == kNoTimeout) return;
  const auto idle_at = Clock::now() + s.write_idle_limit;
  if (s.request_at && *s.request_at <= idle_at) return;
  s.watch = HttpResponse::State::Watch::idle_write;
  s.deadline.arm(idle_at, s.stream.closer());
}

// After the last byte: the request's own deadline again, or the head limit counted from now.
void after_writes(HttpResponse::State& s) {
  if (s.write_idle_limit == kNoTimeout || s.deadline.expired()) return;
  if (s.request_at) {
    s.watch = HttpResponse::State::Watch::request;
    s.deadline.arm(*s.request_at, s.stream.closer());
  } else if (s.head_timeout != kNoTimeout) {
    s.watch = HttpResponse::State::Watch::head;
    s.deadline.arm(Clock::now() + s.head_timeout, s.stream.closer());
  } else {
    s.watch = HttpResponse::State::Watch::request;
    s.deadline.disarm();
  }
}

// A produced body, piece by piece as its source makes them. A source that fails or breaks its
// announced length leaves the body short on the wire: the connection is closed under it, so the
// peer never takes a partial body for a whole one.
asio::awaitable<error_code> write_source(HttpResponse::State& s, OutgoingRequest& req) {
  req.source_pulled = true;
  const std::uint64_t length = req.source->length();
  std::uint64_t sent = 0;
  for (;;) {
    auto next = co_await req.source->next();
    if (!next) {
      s.source_failure = std::move(next).error();
      co_return make_error_code(asio::error::operation_aborted);
    }
    const std::string_view bytes = *next;
    if (bytes.empty()) break;
    if (bytes.size() > length - sent) {
      s.source_failure = codec::cat("the request body ran past its announced ", length, " bytes");
      co_return make_error_code(asio::error::operation_aborted);
    }
    for (std::size_t at = 0; at < bytes.size(); at += kWritePiece) {
      arm_write(s);
      const std::size_t n = std::min(kWritePiece, bytes.size() - at);
      auto [ec, written] = co_await asio::async_write(s.stream, asio::buffer(bytes.data() + at, n),
                                                      asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) co_return ec;
    }
    sent += bytes.size();
  }
  if (sent != length) {
    s.source_failure = codec::cat("the request body ended after ", sent, " of its announced ", length, " bytes");
    co_return make_error_code(asio::error::operation_aborted);
  }
  co_return error_code();
}

asio::awaitable<error_code> write_request(HttpResponse::State& s, OutgoingRequest& req) {
  arm_write(s);
  auto [hec, head_written] = co_await http::async_write(s.stream, req.head, asio::as_tuple(asio::use_awaitable));
  (void)head_written;
  if (hec) co_return hec;
  for (const asio::const_buffer& part : req.body) {
    for (std::size_t at = 0; at < part.size(); at += kWritePiece) {
      arm_write(s);
      const std::size_t n = std::min(kWritePiece, part.size() - at);
      auto piece = asio::const_buffer(static_cast<const char*>(part.data()) + at, n);
      auto [ec, written] = co_await asio::async_write(s.stream, piece, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) co_return ec;
    }
  }
  if (req.source) {
    if (auto ec = co_await write_source(s, req); ec) co_return ec;
  }
  after_writes(s);
  co_return error_code();
}

// What every exchange does once the response head has been read.
asio::awaitable<void> took_head(HttpResponse::State& s) {
  const auto& head = s.parser->get();
  s.status = head.result_int();
  s.reason = std::string(head.reason());
  for (const auto& field : head) s.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (s.parser->is_done()) {
    finish(s);
  } else if (auto length = s.parser->content_length(); length && *length <= s.buffer.size()) {
    co_await prefetch_body(s, static_cast<std::size_t>(*length));
  }
}

asio::awaitable<NetResult<void>> exchange(std::shared_ptr<HttpResponse::State> s, std::shared_ptr<OutgoingRequest> req,
                                          std::optional<Clock::time_point> at) {
  s->request_at = at;
  if (at) {
    s->deadline.arm(*at, s->stream.closer());
  } else if (s->head_timeout != kNoTimeout && s->write_idle_limit == kNoTimeout) {
    s->watch = HttpResponse::State::Watch::head;
    s->deadline.arm(Clock::now() + s->head_timeout, s->stream.closer());
  }
  error_code wec = co_await write_request(*s, *req);
  if (s->source_failure) {
    s->broken = true;
    s->stream.closer()();
    co_return unexpected(net_error(NetErrorKind::BodySource, codec::cat("sending the request body failed: ", *s->source_failure)));
  }
  if (wec) {
    s->write_failed = !s->deadline.expired();
    co_return unexpected(step_failure(*s, "sending the request failed", wec));
  }
  for (unsigned interim = 0;; ++interim) {
    if (req->head.method() == http::verb::head) s->parser->skip(true);
    auto [rec, got] = co_await http::async_read_header(s->stream, s->buffer, *s->parser, asio::as_tuple(asio::use_awaitable));
    (void)got;
    if (rec) co_return unexpected(step_failure(*s, "reading the response head failed", rec));
    if (!is_interim(s->parser->get().result_int())) break;
    if (interim == kMaxInterimHeads) co_return unexpected(too_many_interim(*s));
    s->fresh_parser();
  }
  if (s->watch == HttpResponse::State::Watch::head) {
    s->deadline.disarm();
    s->watch = HttpResponse::State::Watch::request;
  }
  co_await took_head(*s);
  co_return NetResult<void>();
}

// A socket that the thread of a blocking call reads and writes itself, waiting for it with poll(2)
// instead of handing each wait to a runtime thread and being woken with the answer: a call in a
// row then costs its system calls and no hop between threads. A wait ends at the request's
// deadline, and asks the call's interruption check at the check's period; an interruption cancels
// the call, which ends the wait. Beast's synchronous algorithms run over it.
class CallerDrivenSocket {
 public:
  CallerDrivenSocket(int fd, std::optional<Clock::time_point> at, rt::detail::CallerQueue& caller,
                     asio::cancellation_state cancel)
      : fd_(fd), at_(at), caller_(caller), cancel_(cancel) {}

  bool timed_out() const { return timed_out_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    if (into.size() == 0) return 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ) {
        ec = error_code(errno, asio::error::get_system_category());
        return 0;
      }
      if (!wait(POLLIN, ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    // The pieces of an HTTP head leave in one system call.
    constexpr std::size_t kMaxPieces = 64;
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMaxPieces;
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, asio::error::get_system_category());
        return 0;
      }
      if (!wait(POLLOUT, ec)) return 0;
    }
  }

  // The throwing forms the stream concepts ask for.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Until the socket is ready for `events`; false with `ec` set when the deadline passed or the
  // call was interrupted first.
  bool wait(short events, error_code& ec) {
    for (;;) {
      int slice = -1;
      if (auto period = caller_.check_period()) slice = static_cast<int>(period->count());
      if (at_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
        if (left <= 0) {
          timed_out_ = true;
          ec = asio::error::timed_out;
          return false;
        }
        const int capped = static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
        slice = slice < 0 ? capped : std::min(slice, capped);
      }
      pollfd ready{fd_, events, 0};
      const int n = ::poll(&ready, 1, slice);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        ec = error_code(errno, asio::error::get_system_category());
        return false;
      }
      // A period passed, or a signal arrived: the check may find a handler that raised.
      if (caller_.ask_while_waiting() || cancel_.cancelled() != asio::cancellation_type::none) {
        ec = asio::error::operation_aborted;
        return false;
      }
    }
  }

  const int fd_;
  const std::optional<Clock::time_point> at_;
  rt::detail::CallerQueue& caller_;
  asio::cancellation_state cancel_;
  bool timed_out_ = false;
};

// The exchange of a blocking call, on its own thread over the connection's socket (see
// CallerDrivenSocket). The connection has no operation pending, and none is started on it here.
asio::awaitable<NetResult<void>> exchange_in_caller(std::shared_ptr<HttpResponse::State> s,
                                                    std::shared_ptr<OutgoingRequest> req,
                                                    std::optional<Clock::time_point> at,
                                                    rt::detail::CallerQueue& caller) {
  s->request_at = at;
  CallerDrivenSocket socket(s->stream.plain_socket(), at, caller, co_await asio::this_coro::cancellation_state);
  const auto failed = [&](std::string_view step, const error_code& ec) {
    if (socket.timed_out()) {
      s->broken = true;
      return timed_out_after(s->timeout);
    }
    return step_failure(*s, step, ec);
  };
  error_code ec;
  http::write(socket, req->head, ec);
  for (const asio::const_buffer& part : req->body) {
    if (ec) break;
    asio::write(socket, part, ec);
  }
  if (ec) {
    // Only a connection that failed on its own may have been closed by the server meanwhile.
    s->write_failed = !socket.timed_out() && ec != asio::error::operation_aborted;
    co_return unexpected(failed("sending the request failed", ec));
  }
  for (unsigned interim = 0;; ++interim) {
    if (req->head.method() == http::verb::head) s->parser->skip(true);
    http::read_header(socket, s->buffer, *s->parser, ec);
    if (ec) co_return unexpected(failed("reading the response head failed", ec));
    if (!is_interim(s->parser->get().result_int())) break;
    if (interim == kMaxInterimHeads) co_return unexpected(too_many_interim(*s));
    s->fresh_parser();
  }
  co_await took_head(*s);
  // The rest of the body is read through the stream's strand, whose watchdog keeps the deadline
  // from here (nothing runs there yet, so it is armed from this thread).
  if (!s->done && at) s->deadline.arm(*at, s->stream.closer());
  co_return NetResult<void>();
}

// Arms the deadline for one body read: the idle limit from now, unless the request's own deadline
// comes first.
void arm_read(HttpResponse::State& s) {
  if (s.idle_limit == kNoTimeout) return;
  const auto idle_at = Clock::now() + s.idle_limit;
  if (s.request_at && *s.request_at <= idle_at) return;  // already armed for the request
  s.watch = HttpResponse::State::Watch::idle_read;
  s.deadline.arm(idle_at, s.stream.closer());
}

// Puts the request's own deadline back after a read that ran under the idle limit.
void disarm_read(HttpResponse::State& s) {
  if (s.watch != HttpResponse::State::Watch::idle_read || s.deadline.expired()) return;
  s.watch = HttpResponse::State::Watch::request;
  if (s.request_at) {
    s.deadline.arm(*s.request_at, s.stream.closer());
  } else {
    s.deadline.disarm();
  }
}

// Each read from the connection asks for as much as the caller has room for, within these bounds:
// a stream of many small chunks is then parsed many chunks per read instead of one, and a caller
// with room for a whole large body does not make the read buffer grow to its size.
constexpr std::size_t kBodyReadAtLeast = 64 * 1024;
constexpr std::size_t kBodyReadAtMost = 256 * 1024;

asio::awaitable<NetResult<std::size_t>> body_some(HttpResponse::State& s, asio::mutable_buffer buf) {
  if (s.done) co_return 0;
  if (s.broken) co_return unexpected(net_error(NetErrorKind::Io, "the response body can no longer be read after an earlier failure"));
  auto& body = s.parser->get().body();
  body.data = buf.data();
  body.size = buf.size();
  // The parser goes on through every chunk the buffer holds, until the room is full.
  s.parser->eager(true);
  const auto filled = [&] { return buf.size() - s.parser->get().body().size; };
  bool armed = false;
  struct Rearm {
    HttpResponse::State& s;
    const bool& armed;
    ~Rearm() { if (armed && !s.done) disarm_read(s); }
  } rearm{s, armed};
  for (;;) {
    if (s.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = s.parser->put(s.buffer.data(), ec);
      s.buffer.consume(used);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
        co_return unexpected(step_failure(s, "reading the response body failed", ec));
      }
      if (s.parser->is_done()) finish(s);
      if (s.done || filled() > 0) co_return filled();
    }
    if (!armed) {
      arm_read(s);
      armed = true;
    }
    const std::size_t room = s.buffer.max_size() - s.buffer.size();
    if (room == 0) {
      s.broken = true;
      co_return unexpected(net_error(NetErrorKind::Protocol,
                                     codec::cat("reading the response body failed: a chunk line or trailer section runs past ",
                                                static_cast<std::uint64_t>(s.buffer.max_size()), " bytes")));
    }
    const std::size_t want = std::min(std::clamp(buf.size(), kBodyReadAtLeast, kBodyReadAtMost), room);
    auto [ec, n] = co_await s.stream.async_read_some(s.buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
    s.buffer.commit(n);
    if (ec == asio::error::eof) {
      // The end of a body delimited by the connection's close; for any other body it came too soon.
      error_code eof_ec;
      s.parser->put_eof(eof_ec);
      if (eof_ec) co_return unexpected(step_failure(s, "reading the response body failed", eof_ec));
      finish(s);
      co_return filled();
    }
    if (ec) co_return unexpected(step_failure(s, "reading the response body failed", ec));
  }
}

asio::awaitable<NetResult<std::size_t>> body_some_owned(std::shared_ptr<HttpResponse::State> s, asio::mutable_buffer buf) {
  co_return co_await body_some(*s, buf);
}

NetError too_large(std::size_t cap) {
  return net_error(NetErrorKind::BodyTooLarge, codec::cat("the response body is larger than the cap of ",
                                                          static_cast<std::uint64_t>(cap), " bytes"));
}

asio::awaitable<NetResult<std::string>> body_all(std::shared_ptr<HttpResponse::State> s, std::size_t cap) {
  if (auto length = s->parser->content_length(); length && *length > cap) {
    s->broken = true;
    s->deadline.disarm();
    s->stream.close();
    co_return unexpected(too_large(cap));
  }
  std::string out;
  // A declared length is read straight into one buffer of that size: a large download is never
  // copied from chunk to chunk.
  if (auto length = s->parser->content_length()) {
    out.resize(static_cast<std::size_t>(*length));
    std::size_t filled = 0;
    while (!s->done && filled < out.size()) {
      auto n = co_await body_some(*s, asio::buffer(out.data() + filled, out.size() - filled));
      if (!n) co_return unexpected(std::move(n).error());
      filled += *n;
    }
    out.resize(filled);
    if (s->done) co_return out;
  }
  std::string chunk(64 * 1024, '\0');
  while (!s->done) {
    auto n = co_await body_some(*s, asio::buffer(chunk));
    if (!n) co_return unexpected(std::move(n).error());
    if (out.size() + *n > cap) {
      s->broken = true;
      s->deadline.disarm();
      s->stream.close();
      co_return unexpected(too_large(cap));
    }
    out.append(chunk.data(), *n);
  }
  co_return out;
}

// The declared body read past the parser: the bytes that came with the head first, then reads as
// large as the room left, each under the idle limit.
asio::awaitable<NetResult<void>> body_into(std::shared_ptr<HttpResponse::State> s, asio::mutable_buffer into) {
  auto* at = static_cast<char*>(into.data());
  std::size_t left = into.size();
  const std::size_t early = std::min(left, s->buffer.size());
  if (early > 0) {
    std::memcpy(at, s->buffer.data().data(), early);
    s->buffer.consume(early);
    at += early;
    left -= early;
  }
  while (left > 0) {
    arm_read(*s);
    auto [ec, n] = co_await s->stream.async_read_some(asio::buffer(at, left), asio::as_tuple(asio::use_awaitable));
    disarm_read(*s);
    if (ec) {
      if (ec == asio::error::eof) ec = http::error::partial_message;
      co_return unexpected(step_failure(*s, "reading the response body failed", ec));
    }
    at += n;
    left -= n;
  }
  finish(*s);
  co_return NetResult<void>();
}

asio::awaitable<NetResult<ByteStream>> open_stream(const HttpClient::Impl& c, asio::any_io_executor ex, const Url& url,
                                                   std::chrono::milliseconds timeout) {
  ConnectTarget target{url.host, url.port};
  if (url.is_https() && c.options.proxy && !bypasses_proxy(c.options.proxy->no_proxy, url.host)) {
    co_return co_await connect_tls_via_proxy(ex, *c.options.proxy, target, c.tls, timeout);
  }
  if (url.is_https()) co_return co_await connect_tls(ex, target, c.tls, timeout);
  co_return co_await connect_tcp(ex, target, timeout);
}

const asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// The worker context a call running on a runtime worker keeps its connections on: its own, so that
// the call runs on the thread that owns the connection it uses. None elsewhere (a blocking caller,
// or a client of an executor outside the runtime), where connections go on the client's executor.
const asio::execution_context* own_worker_context(const HttpClient::Impl& c) {
  if (!rt::on_worker_thread()) return nullptr;
  rt::Runtime& runtime = rt::shared_runtime();
  if (!runtime.owns(context_of(c.ex))) return nullptr;
  return &runtime.executor().context();
}

// True when `here` runs one handler at a time on the context the stream's I/O completes on: the
// exchange then runs in place, with no hop to the stream's strand, and `here` serialises its steps
// and its watchdog.
bool runs_serially_beside(const asio::any_io_executor& here, const ByteStream& stream) {
  const auto* strand = here.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && &context_of(*strand) == &context_of(stream.get_executor());
}

// Runs `op` on the response's strand: in place when the caller already runs there.
template <class T>
asio::awaitable<T> on_strand_of(std::shared_ptr<HttpResponse::State> s, asio::awaitable<T> op) {
  if ((co_await asio::this_coro::executor) == s->strand) co_return co_await std::move(op);
  auto strand = s->strand;
  co_return co_await rt::await_on(strand, std::move(op));
}

}  // namespace

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return state_->status; }
const std::string& HttpResponse::reason() const { return state_->reason; }
const Headers& HttpResponse::headers() const { return state_->headers; }
bool HttpResponse::body_done() const { return state_->done; }
void HttpResponse::set_idle_limit(std::chrono::milliseconds limit) { state_->idle_limit = limit; }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto length = state_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

namespace {

NetError wrong_room(std::uint64_t left, std::size_t room) {
  return net_error(NetErrorKind::InvalidRequest,
                   codec::cat("read_body_into needs room for the ", left, " bytes left of the body, not ",
                              static_cast<std::uint64_t>(room)));
}

asio::awaitable<NetResult<std::size_t>> read_some_on(std::shared_ptr<HttpResponse::State> s, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return unexpected(net_error(NetErrorKind::InvalidRequest, "read_some needs a non-empty buffer"));
  if (s->prefetched && s->prefetched_at < s->prefetched->size()) {
    const std::size_t n = std::min(buffer.size(), s->prefetched->size() - s->prefetched_at);
    std::memcpy(buffer.data(), s->prefetched->data() + s->prefetched_at, n);
    s->prefetched_at += n;
    co_return n;
  }
  if (s->done) co_return 0;
  // A named coroutine, not a lambda: g++ 12 destroys a capturing lambda temporary inside a
  // co_await expression twice.
  auto read = body_some_owned(s, buffer);
  co_return co_await on_strand_of(std::move(s), std::move(read));
}

asio::awaitable<NetResult<UpgradedConnection>> take_upgraded_on(std::shared_ptr<HttpResponse::State> s) {
  if (s->status != 101) {
    co_return unexpected(net_error(NetErrorKind::InvalidRequest,
                                   codec::cat("only a 101 answer can be taken over, not ", s->status)));
  }
  if (!s->stream.valid()) co_return unexpected(net_error(NetErrorKind::InvalidRequest, "the upgraded connection was already taken"));
  s->deadline.disarm();
  s->done = true;
  s->broken = true;
  UpgradedConnection up;
  auto data = s->buffer.cdata();
  up.read_ahead.assign(static_cast<const char*>(data.data()), data.size());
  s->buffer.consume(s->buffer.size());
  up.stream = std::move(s->stream);
  co_return up;
}

asio::awaitable<NetResult<UpgradedConnection>> take_upgraded_strand(std::shared_ptr<HttpResponse::State> s) {
  auto strand = s->strand;
  co_return co_await rt::await_on(strand, take_upgraded_on(std::move(s)));
}

asio::awaitable<NetResult<std::string>> read_body_on(std::shared_ptr<HttpResponse::State> s, std::size_t cap) {
  if (s->prefetched && s->done) {
    std::string rest = s->prefetched->substr(s->prefetched_at);
    s->prefetched_at = s->prefetched->size();
    if (rest.size() > cap) co_return unexpected(too_large(cap));
    co_return rest;
  }
  if (s->done) co_return std::string();
  auto read = body_all(s, cap);
  co_return co_await on_strand_of(std::move(s), std::move(read));
}

asio::awaitable<NetResult<void>> read_body_into_on(std::shared_ptr<HttpResponse::State> s, asio::mutable_buffer into) {
  if (s->prefetched) {
    const std::size_t rest = s->prefetched->size() - s->prefetched_at;
    if (rest != into.size()) co_return unexpected(wrong_room(rest, into.size()));
    std::memcpy(into.data(), s->prefetched->data() + s->prefetched_at, rest);
    s->prefetched_at = s->prefetched->size();
    co_return NetResult<void>();
  }
  const std::uint64_t left = s->done ? 0 : s->parser->content_length_remaining().value_or(~std::uint64_t{0});
  if (left != into.size()) co_return unexpected(wrong_room(left, into.size()));
  if (s->broken) co_return unexpected(net_error(NetErrorKind::Io, "the response body can no longer be read after an earlier failure"));
  if (left == 0) co_return NetResult<void>();
  auto read = body_into(s, into);
  co_return co_await on_strand_of(std::move(s), std::move(read));
}

}  // namespace

// Not coroutines themselves: the operations hold the state, so they do not depend on this object.
asio::awaitable<NetResult<std::size_t>> HttpResponse::read_some(asio::mutable_buffer buffer) {
  return read_some_on(state_, buffer);
}

asio::awaitable<NetResult<std::string>> HttpResponse::read_body(std::size_t cap) { return read_body_on(state_, cap); }

asio::awaitable<NetResult<UpgradedConnection>> HttpResponse::take_upgraded() { return take_upgraded_strand(state_); }

asio::awaitable<NetResult<void>> HttpResponse::read_body_into(asio::mutable_buffer into) {
  return read_body_into_on(state_, into);
}

HttpClient::HttpClient() = default;

NetResult<HttpClient> HttpClient::create(asio::any_io_executor ex, HttpClientOptions options) {
  TlsContext tls = ZZ_TRY(make_tls_context(options.tls));
  return HttpClient(std::make_shared<Impl>(std::move(ex), std::move(options), std::move(tls)));
}

HttpClient HttpClient::create_sharing_tls(asio::any_io_executor ex, HttpClientOptions options, TlsContext tls) {
  return HttpClient(std::make_shared<Impl>(std::move(ex), std::move(options), std::move(tls)));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }
TlsContext HttpClient::tls_context() const { return impl_->tls; }
bool HttpClient::made_before_fork() const { return impl_->generation != rt::runtime_generation(); }

std::size_t HttpClient::idle_connections(const std::string& url) const {
  auto parsed = parse_url(url);
  return parsed ? impl_->pool.idle_count(parsed->origin()) : 0;
}

namespace {

asio::awaitable<NetResult<HttpResponse>> send_on(std::shared_ptr<HttpClient::Impl> c, HttpRequest request) {
  if (c->generation != rt::runtime_generation()) {
    co_return unexpected(net_error(NetErrorKind::Forked,
                                   codec::cat("this client was made before the process forked, and ", rt::kForkAdvice)));
  }
  Url url = ZZ_CO_TRY(parse_url(request.url));
  ZZ_CO_CHECK(check_request(request));
  std::chrono::milliseconds timeout = request.timeout.value_or(c->options.request_timeout);
  std::chrono::milliseconds connect_timeout = request.connect_timeout.value_or(c->options.connect_timeout);
  std::optional<Clock::time_point> at;
  if (timeout != kNoTimeout) at = Clock::now() + timeout;

  auto req = std::make_shared<OutgoingRequest>();
  req->head.method_string(request.method);
  req->head.target(url.target);
  req->head.version(11);
  for (const HeaderField& f : request.headers) req->head.insert(f.name, f.value);
  if (!request.headers.contains("host")) req->head.set(http::field::host, url.host_header());
  req->owned_body = std::move(request.body);
  req->shared_body = std::move(request.shared_body);
  if (req->shared_body) {
    req->body.push_back(asio::buffer(*req->shared_body));
  } else if (!req->owned_body.empty()) {
    req->body.push_back(asio::buffer(req->owned_body));
  } else if (!request.borrowed_body.empty()) {
    req->body = std::move(request.borrowed_body);
  } else {
    req->source = std::move(request.body_source);
  }
  const std::size_t body_size = asio::buffer_size(req->body);
  if (req->source) {
    req->head.content_length(req->source->length());
  } else if (body_size > 0) {
    req->head.content_length(body_size);
  } else {
    req->head.prepare_payload();
  }

  const std::string origin = url.origin();
  const asio::execution_context* own_context = own_worker_context(*c);
  // A wait in line for a connection counts against the request's deadline like any other step.
  auto taken = co_await c->pool.take(origin, request.use, at, own_context);
  if (!taken) co_return unexpected(timed_out_after(timeout));
  ConnectionPool::Slot slot = std::move(taken->slot);
  std::optional<ByteStream> pooled = std::move(taken->stream);
  // A pooled connection may have been closed by the server just as it was taken; if sending on it
  // fails, the request goes once more on a fresh connection in the same place. Nothing was
  // answered, so nothing ran.
  for (bool may_retry = true;; may_retry = false) {
    bool reused = pooled.has_value();
    ByteStream stream;
    if (reused) {
      stream = std::move(*pooled);
      pooled.reset();
    } else {
      std::chrono::milliseconds budget = connect_timeout;
      if (at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now());
        budget = std::clamp(left, std::chrono::milliseconds(0), connect_timeout);
      }
      auto opened = co_await open_stream(*c, own_context ? rt::shared_runtime().executor() : c->ex, url, budget);
      if (!opened) {
        // A connect cut short by the request's deadline is the request timing out, not the
        // connect limit (which would name whatever was left of the deadline).
        if (budget < connect_timeout && opened.error().kind == NetErrorKind::Timeout) {
          co_return unexpected(timed_out_after(timeout));
        }
        co_return unexpected(std::move(opened).error());
      }
      stream = std::move(*opened);
    }
    auto here = co_await asio::this_coro::executor;
    // A blocking call exchanges a plain request over a plain socket on its own thread. Limits
    // other than the request's deadline (the head's, a write's) and long streams keep to the
    // runtime, whose watchdogs enforce them.
    auto* caller = here.target<rt::detail::CallerExecutor>();
    const bool by_caller = caller != nullptr && caller->queue().may_wait_in_place() && stream.plain_socket() >= 0 &&
                           request.use == ConnectionUse::Exchange && !request.head_timeout && !request.write_idle_limit;
    const bool in_place = !by_caller && runs_serially_beside(here, stream);
    auto serial = in_place ? std::move(here) : stream.get_executor();
    auto state = std::make_shared<HttpResponse::State>(std::move(slot), std::move(stream), std::move(serial));
    state->timeout = timeout;
    state->head_timeout = request.head_timeout.value_or(kNoTimeout);
    state->write_idle_limit = request.write_idle_limit.value_or(kNoTimeout);
    NetResult<void> done;
    if (by_caller) {
      done = co_await exchange_in_caller(state, req, at, caller->queue());
    } else if (in_place) {
      done = co_await exchange(state, req, at);
    } else {
      done = co_await rt::await_on(state->strand, exchange(state, req, at));
    }
    if (done) co_return HttpResponse(std::move(state));
    if (reused && may_retry && state->write_failed && !req->source_pulled) {
      slot = std::move(state->slot);
      continue;
    }
    co_return unexpected(std::move(done).error());
  }
}

asio::awaitable<NetResult<FullResponse>> fetch_on(std::shared_ptr<HttpClient::Impl> c, HttpRequest request, std::size_t body_cap) {
  // co_await inside a statement expression crashes g++ 12, so the awaits stand alone.
  auto sent = co_await send_on(std::move(c), std::move(request));
  HttpResponse response = ZZ_CO_TRY(std::move(sent));
  auto read = co_await response.read_body(body_cap);
  std::string body = ZZ_CO_TRY(std::move(read));
  co_return FullResponse{response.status(), response.headers(), std::move(body)};
}

}  // namespace

// Not coroutines themselves: the operations hold the client's state, so the HttpClient object
// need not outlive them.
asio::awaitable<NetResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  return send_on(impl_, std::move(request));
}

asio::awaitable<NetResult<FullResponse>> HttpClient::fetch(HttpRequest request, std::size_t body_cap) const {
  return fetch_on(impl_, std::move(request), body_cap);
}

}  // namespace zz::net

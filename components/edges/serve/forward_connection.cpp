// The task of one forwarded connection: the HTTP server over the accepted socket, then, when an
// exchange upgraded, the pipe between the local client and the guest.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "components/edges/serve/forward_connection.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/connect.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kPipeBuffer = 8192;

// One side of an upgraded exchange: its stream, and what was read from it before the pipe began.
struct PipeEnd {
  net::ByteStream stream;
  std::string read_ahead;
};

using ReadDone = std::pair<boost::system::error_code, std::size_t>;

asio::awaitable<ReadDone> read_raw(net::ByteStream& s, asio::mutable_buffer b) {
  auto [ec, n] = co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  co_return ReadDone{ec, n};
}
asio::awaitable<ReadDone> read_on_strand(net::ByteStream& s, asio::mutable_buffer b) {
  co_return co_await rt::await_on(s.get_executor(), read_raw(s, b));
}
asio::awaitable<net::NetResult<void>> write_on_strand(net::ByteStream& s, asio::const_buffer b) {
  co_return co_await rt::await_on(s.get_executor(), s.write_all(b));
}
asio::awaitable<net::NetResult<void>> shutdown_on_strand(net::ByteStream& s) {
  co_return co_await rt::await_on(s.get_executor(), s.shutdown());
}

// Copies `from` into `to` until `from` ends, then ends `to`'s sending side. An error names itself.
asio::awaitable<std::optional<std::string>> copy_one_way(PipeEnd& from, PipeEnd& to) {
  if (!from.read_ahead.empty()) {
    auto wrote = co_await write_on_strand(to.stream, asio::buffer(from.read_ahead));
    if (!wrote) co_return wrote.error().text;
  }
  std::vector<char> buffer(kPipeBuffer);
  for (;;) {
    auto [ec, n] = co_await read_on_strand(from.stream, asio::buffer(buffer));
    if (ec == asio::error::eof) break;  // the peer's end of stream: passed on below
    if (ec) co_return ec.message();
    auto wrote = co_await write_on_strand(to.stream, asio::buffer(buffer.data(), n));
    if (!wrote) co_return wrote.error().text;
  }
  (void)co_await shutdown_on_strand(to.stream);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pipe(PipeEnd local, PipeEnd guest) {
  std::optional<std::string> up, down;
  auto both = co_await (copy_one_way(local, guest) && copy_one_way(guest, local));
  up = std::move(std::get<0>(both));
  down = std::move(std::get<1>(both));
  if (up) co_return up;
  co_return down;
}

asio::awaitable<net::ServerEnd> serve_on_strand(net::ByteStream stream, net::ServerSettings settings,
                                                std::shared_ptr<ForwardConnectionContext> context) {
  net::ServerHandler handler = [context](net::ServerRequest request) {
    return forward_request(std::move(request), context);
  };
  co_return co_await net::serve_http1(std::move(stream), settings, std::move(handler));
}

}  // namespace

asio::awaitable<Result<ForwardConnectionRecord>> serve_forward_connection(tcp::socket socket, ForwardConfig config,
                                                                          net::HttpClient client) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return fail(ErrorKind::Unexpected, codec::cat("reading the local forward address failed: ", ec.message()));
  config.local_address = local;
  auto stream = net::adopt_tcp(std::move(socket));
  if (!stream) co_return fail(ErrorKind::Unexpected, codec::cat("reading the local forward address failed: ", stream.error().text));
  net::ServerSettings settings;
  settings.header_timeout = config.header_timeout;
  auto context = std::make_shared<ForwardConnectionContext>();
  context->config = std::move(config);
  context->client = std::move(client);
  auto strand = stream->get_executor();
  net::ServerEnd end = co_await rt::await_on(strand, serve_on_strand(std::move(*stream), settings, context));

  ForwardConnectionRecord record;
  {
    std::lock_guard lock(context->events_mutex);
    record.events = std::move(context->events);
    context->events.clear();
  }
  if (end.error) {
    // A kept connection that waited for a next request that never began ended clean.
    const bool idle_keep_alive = end.error->kind == net::ServerFailure::HeaderTimeout && context->responded &&
                                 end.read_ahead.empty();
    if (!idle_keep_alive) {
      record.failure = Error(ErrorKind::Protocol, codec::cat("the local HTTP connection failed: ", end.error->description));
      co_return record;
    }
  }
  if (!end.upgraded || !context->upgrade_slot) co_return record;
  net::UpgradedConnection guest = std::move(*context->upgrade_slot);
  context->upgrade_slot.reset();
  // Named first: g++ 12 destroys aggregate temporaries passed to a coroutine twice.
  PipeEnd local_end{std::move(end.stream), std::move(end.read_ahead)};
  PipeEnd guest_end{std::move(guest.stream), std::move(guest.read_ahead)};
  auto piping = pipe(std::move(local_end), std::move(guest_end));
  auto failure = co_await std::move(piping);
  if (failure) record.failure = Error(ErrorKind::Protocol, codec::cat("the upgraded connection ended abnormally: ", *failure));
  co_return record;
}

}  // namespace zz::serve

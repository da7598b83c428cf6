// The task of one forwarded connection: the HTTP server over the accepted socket, then, when an
// exchange upgraded, the pipe between the local client and the guest.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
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

// Both sides of an upgraded exchange. The two directions run on the connection's task, one step
// at a time, so they share this without a lock.
struct Pipe {
  PipeEnd local;
  PipeEnd guest;
  std::optional<std::string> failure;  // the first error either direction met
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

// An error in either direction ends the whole pipe: the direction still copying would otherwise
// wait on a side that no longer answers, for as long as that side stays silent. Both connections
// are closed under it, the local one with a reset so that its client sees a cut, not an end.
void break_pipe(Pipe& pipe, std::string what) {
  if (pipe.failure) return;
  pipe.failure = std::move(what);
  if (const int fd = pipe.local.stream.plain_socket(); fd >= 0) {
    const linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (PipeEnd* end : {&pipe.local, &pipe.guest}) asio::post(end->stream.get_executor(), end->stream.closer());
}

// Copies `from` into `to` until `from` ends, then ends `to`'s sending side; an error breaks the pipe.
asio::awaitable<void> copy_one_way(Pipe& pipe, PipeEnd& from, PipeEnd& to) {
  if (!from.read_ahead.empty()) {
    auto wrote = co_await write_on_strand(to.stream, asio::buffer(from.read_ahead));
    if (!wrote) co_return break_pipe(pipe, wrote.error().text);
  }
  std::vector<char> buffer(kPipeBuffer);
  for (;;) {
    auto [ec, n] = co_await read_on_strand(from.stream, asio::buffer(buffer));
    if (ec == asio::error::eof) break;  // the peer's end of stream: passed on below
    if (ec) co_return break_pipe(pipe, ec.message());
    auto wrote = co_await write_on_strand(to.stream, asio::buffer(buffer.data(), n));
    if (!wrote) co_return break_pipe(pipe, wrote.error().text);
  }
  if (!pipe.failure) (void)co_await shutdown_on_strand(to.stream);
}

asio::awaitable<std::optional<std::string>> run_pipe(PipeEnd local, PipeEnd guest) {
  Pipe pipe{std::move(local), std::move(guest), std::nullopt};
  co_await (copy_one_way(pipe, pipe.local, pipe.guest) && copy_one_way(pipe, pipe.guest, pipe.local));
  co_return std::move(pipe.failure);
}

asio::awaitable<net::ServerEnd> serve_on_strand(net::ByteStream stream, net::ServerSettings settings,
                                                std::shared_ptr<ForwardConnectionContext> context) {
  net::ServerHandler handler = [context](net::ServerRequest request) {
    return forward_request(std::move(request), context);
  };
  co_return co_await net::serve_http1(std::move(stream), settings, std::move(handler));
}

}  // namespace

Error local_client_went_away(LocalGone how) {
  return Error(ErrorKind::Protocol, codec::cat("the local client went away while the forward waited for the guest: ",
                                               local_gone_text(how)));
}

asio::awaitable<Result<ForwardConnectionRecord>> serve_forward_connection(tcp::socket socket, ForwardConfig config,
                                                                          net::HttpClient client,
                                                                          std::shared_ptr<ExchangeLedger> ledger) {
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
  context->ledger = ledger;
  context->local_socket = stream->plain_socket();
  auto strand = stream->get_executor();
  net::ServerEnd end = co_await rt::await_on(strand, serve_on_strand(std::move(*stream), settings, context));

  // The events stay in the ledger until the record is made: a task dropped before then (its loop
  // cut it) leaves them to the loop.
  auto record = [&ledger](std::optional<Error> failure) {
    return ForwardConnectionRecord{ledger->take(), std::move(failure)};
  };
  if (context->local_gone) co_return record(local_client_went_away(*context->local_gone));
  if (end.error) {
    // A kept connection that waited for a next request that never began ended clean.
    const bool idle_keep_alive = end.error->kind == net::ServerFailure::HeaderTimeout && context->responded &&
                                 end.read_ahead.empty();
    if (!idle_keep_alive) {
      co_return record(Error(ErrorKind::Protocol, codec::cat("the local HTTP connection failed: ", end.error->description)));
    }
  }
  if (!end.upgraded || !context->upgrade_slot) co_return record(std::nullopt);
  net::UpgradedConnection guest = std::move(*context->upgrade_slot);
  context->upgrade_slot.reset();
  // Named first: g++ 12 destroys aggregate temporaries passed to a coroutine twice.
  PipeEnd local_end{std::move(end.stream), std::move(end.read_ahead)};
  PipeEnd guest_end{std::move(guest.stream), std::move(guest.read_ahead)};
  auto piping = run_pipe(std::move(local_end), std::move(guest_end));
  auto failure = co_await std::move(piping);
  if (failure) co_return record(Error(ErrorKind::Protocol, codec::cat("the upgraded connection ended abnormally: ", *failure)));
  co_return record(std::nullopt);
}

}  // namespace zz::serve

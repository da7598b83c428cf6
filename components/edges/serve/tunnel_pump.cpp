// The pump of one tunnelled connection. The two directions run side by side on the WebSocket's
// strand, each reading its side only after the last chunk it read has been written to the other,
// so a slow reader on either side holds back its sender. The first direction to reach an end
// claims the connection's outcome and stops the other.
#include <array>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "components/edges/serve/tunnel_connection.hpp"
#include "components/edges/serve/tunnel_rules.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long a close waits for the daemon's answering close frame.
constexpr std::chrono::milliseconds kCloseLinger{500};

struct Pump {
  Pump(tcp::socket l, TunnelChannel c) : local(std::move(l)), channel(std::move(c)) {
    mode = !channel.transport                 ? TunnelMode::Unverified
           : channel.daemon_end_of_stream     ? TunnelMode::VerifiedWithEndOfStream
                                              : TunnelMode::VerifiedWithoutEndOfStream;
    // Room for a chunk and its tag, sealed in place.
    read_buffer.resize(verified() ? kVerifiedReadBytes + kNoiseTagBytes : kUnverifiedReadBytes);
  }
  bool verified() const { return mode != TunnelMode::Unverified; }

  // The first end claims the outcome; later ends of the other direction change nothing.
  bool claim(ConnectionOutcome o) {
    if (outcome) return false;
    outcome.emplace(std::move(o));
    return true;
  }
  bool claim_failed(std::string message) { return claim(OutcomeFailed{Error(ErrorKind::Unexpected, std::move(message))}); }
  // Wakes the other direction from whatever it waits on.
  void stop_both() {
    channel.socket.abort();
    error_code ignored;
    local.cancel(ignored);
  }

  tcp::socket local;
  TunnelChannel channel;
  TunnelMode mode = TunnelMode::Unverified;
  std::vector<std::uint8_t> read_buffer;
  std::optional<ConnectionOutcome> outcome;
};

// A connection whose task is being aborted ends as cancelled, not by whatever its cancelled
// operation reported.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// In a verified tunnel, the sealed empty message; then, in every tunnel, a close without status.
// Failures are of no consequence: the connection is ending.
asio::awaitable<void> send_end_of_stream(Pump& p) {
  if (p.channel.transport) {
    std::array<std::uint8_t, kNoiseTagBytes> sealed{};
    auto n = p.channel.transport->send.encrypt_into({}, sealed);
    if (n) (void)co_await p.channel.socket.write(asio::buffer(sealed.data(), *n), true);
  }
  (void)co_await p.channel.socket.close(std::nullopt, kCloseLinger);
}

asio::awaitable<void> local_to_daemon(Pump& p) {
  const std::size_t room = p.verified() ? kVerifiedReadBytes : kUnverifiedReadBytes;
  for (;;) {
    auto [ec, n] = co_await p.local.async_read_some(asio::buffer(p.read_buffer.data(), room),
                                                    asio::as_tuple(asio::use_awaitable));
    if (p.outcome) co_return;
    co_await throw_if_cancelled();
    if (ec == asio::error::eof) {
      if (p.claim(OutcomeClean{})) co_await send_end_of_stream(p);
      break;
    }
    if (ec) {
      p.claim_failed(codec::cat("reading the local connection failed: ", ec.message()));
      break;
    }
    std::size_t size = n;
    if (p.channel.transport) {
      auto sealed = p.channel.transport->send.encrypt_into(std::span<const std::uint8_t>(p.read_buffer.data(), n),
                                                           p.read_buffer);
      if (!sealed) {
        p.claim_failed(codec::cat("encrypting a tunnel chunk failed: ", sealed.error().message()));
        break;
      }
      size = *sealed;
    }
    auto sent = co_await p.channel.socket.write(asio::buffer(p.read_buffer.data(), size), true);
    if (p.outcome) co_return;
    co_await throw_if_cancelled();
    if (!sent) {
      p.claim(finished_websocket_outcome(p.mode));
      break;
    }
  }
  p.stop_both();
}

// Writes daemon bytes to the local socket; false when the local client has gone.
asio::awaitable<bool> write_local(Pump& p, std::span<const unsigned char> bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(p.local, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_await throw_if_cancelled();
  co_return !ec;
}

asio::awaitable<void> daemon_to_local(Pump& p) {
  for (;;) {
    auto message = co_await p.channel.socket.read();
    if (p.outcome) co_return;
    co_await throw_if_cancelled();
    if (!message || message->kind == net::WsMessageKind::Ended) {
      p.claim(finished_websocket_outcome(p.mode));
      break;
    }
    if (message->kind == net::WsMessageKind::Close) {
      if (auto refusal = close_frame_refusal(message->close)) {
        p.claim(std::move(*refusal));
      } else {
        p.claim(finished_websocket_outcome(p.mode));
      }
      break;
    }
    std::span<const unsigned char> data = message->data;
    if (message->kind == net::WsMessageKind::Text) {
      if (p.verified()) {
        p.claim_failed("a verified tunnel received a text frame, which cannot be a Noise message");
        break;
      }
      const bool written = co_await write_local(p, data);
      if (p.outcome) co_return;
      if (!written) {
        p.claim(OutcomeClean{});
        break;
      }
      continue;
    }
    if (p.channel.transport) {
      // Opened in place: the message is this socket's until its next read.
      auto* bytes = const_cast<unsigned char*>(data.data());
      auto opened = data.size() > kNoiseMaxMessage
                        ? noise::Result<std::size_t>(unexpected(noise::Error{noise::Errc::message_too_long}))
                        : p.channel.transport->recv.decrypt_into(data, std::span<std::uint8_t>(bytes, data.size()));
      if (!opened) {
        p.claim_failed(codec::cat("a tunnel frame did not authenticate: ", opened.error().message()));
        break;
      }
      if (*opened == 0) {
        if (p.claim(OutcomeClean{})) (void)co_await p.channel.socket.close(std::nullopt, kCloseLinger);
        break;
      }
      data = data.first(*opened);
    }
    const bool written = co_await write_local(p, data);
    if (p.outcome) co_return;
    if (!written) {
      if (p.claim(OutcomeClean{})) co_await send_end_of_stream(p);
      break;
    }
  }
  p.stop_both();
}

asio::awaitable<ConnectionOutcome> run_pump(std::shared_ptr<Pump> p) {
  try {
    co_await (local_to_daemon(*p) && daemon_to_local(*p));
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());  // both directions saw the abort
  }
  co_return std::move(*p->outcome);
}

// A socket closed while bytes it received wait unread is reset by the system, and the reset makes
// the client's system drop what the tunnel delivered that the client has not read yet: a normal end
// first ends the sending side (the client reads its end of file after the last byte), then discards
// what has arrived, within a bound so a client that keeps sending cannot hold the close.
void end_without_reset(tcp::socket& local) {
  constexpr std::size_t kDiscardBound = 1 << 20;
  error_code ec;
  local.shutdown(tcp::socket::shutdown_send, ec);
  local.non_blocking(true, ec);
  if (ec) return;
  std::array<char, 16384> sink;
  for (std::size_t discarded = 0; discarded < kDiscardBound;) {
    const std::size_t n = local.read_some(asio::buffer(sink), ec);
    if (ec || n == 0) return;
    discarded += n;
  }
}

// The outcome after the WebSocket is gone: a verified tunnel resets the local socket after an end
// that proves nothing sound, so the client sees the cut instead of an end of file.
ConnectionOutcome close_local(tcp::socket& local, bool verified, ConnectionOutcome outcome) {
  if (resets_local_socket(verified, outcome_kind(outcome))) {
    error_code ec;
    local.set_option(asio::socket_base::linger(true, 0), ec);
    if (ec) {
      outcome = OutcomeFailed{Error(ErrorKind::Unexpected, codec::cat("could not reset the local tunnel connection: ",
                                                                        ec.message()))};
    }
  } else {
    end_without_reset(local);
  }
  error_code ignored;
  local.close(ignored);
  return outcome;
}

// A verified connection cut while it runs (its loop stopped with a timeout, or its handle was
// dropped) proves nothing either: the frame's unwinding resets the local socket it leaves.
struct ResetIfCut {
  tcp::socket* socket = nullptr;
  std::shared_ptr<Pump> pump;  // keeps the socket alive once it moved into the pump
  bool armed = false;
  ~ResetIfCut() {
    if (!armed || socket == nullptr) return;
    error_code ignored;
    socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
  }
};

}  // namespace

asio::awaitable<ConnectionOutcome> pump_tunnel_connection(tcp::socket local, std::shared_ptr<const TunnelTarget> target) {
  const bool verified = target->verify_identity.has_value();
  ResetIfCut cut{&local, nullptr, verified};
  auto opening = open_tunnel(target);
  TunnelOpen opened = co_await std::move(opening);
  if (auto* early = std::get_if<ConnectionOutcome>(&opened)) {
    cut.armed = false;
    co_return close_local(local, verified, std::move(*early));
  }
  auto pump = std::make_shared<Pump>(std::move(local), std::move(std::get<TunnelChannel>(opened)));
  cut.socket = &pump->local;
  cut.pump = pump;
  auto strand = pump->channel.socket.strand();
  ConnectionOutcome outcome = co_await rt::await_on(strand, run_pump(pump));
  cut.armed = false;
  pump->channel.socket.abort();
  pump->channel = TunnelChannel{};
  co_return close_local(pump->local, verified, std::move(outcome));
}

}  // namespace zz::serve

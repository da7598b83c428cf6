// The pump of one tunnelled connection. The two directions run side by side on the WebSocket's
// strand, each reading its side only after the last chunk it read has been written to the other,
// so a slow reader on either side holds back its sender. The first side to reach an end claims the
// connection's outcome and stops the other. The local end of file only starts the closing
// handshake: the daemon's answer is relayed until its close. A watch on the local socket ends a
// connection whose client went away while the pump waits on the daemon, and while it opens.
#include <algorithm>
#include <array>
#include <cstring>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "components/edges/serve/tunnel_connection.hpp"
#include "components/edges/serve/tunnel_local_watch.hpp"
#include "components/edges/serve/tunnel_rules.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/deadline.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long a close waits for the daemon's answering close frame.
constexpr std::chrono::milliseconds kCloseLinger{500};
// After the local end of file the daemon goes on answering until its close; it must send something
// at least this often meanwhile, or the connection fails.
constexpr std::chrono::seconds kAnswerIdle{30};
// The open, its result kept where the pump finds it, whichever of it and the watch ends first.
asio::awaitable<void> open_into(std::shared_ptr<const TunnelTarget> target, std::optional<TunnelOpen>& slot) {
  auto opening = open_tunnel(std::move(target));
  slot.emplace(co_await std::move(opening));
}

struct Pump {
  Pump(tcp::socket l, TunnelChannel c, Opening o)
      : local(std::move(l)), channel(std::move(c)), opening(std::move(o)), answer_idle(channel.socket.strand()) {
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
  // Wakes every side from whatever it waits on.
  void stop_both() {
    answer_idle.disarm();
    channel.socket.abort();
    error_code ignored;
    local.cancel(ignored);
  }
  // After the local end, the daemon's answer must keep moving.
  void expect_answer_within_idle_bound() {
    answer_idle.arm(std::chrono::steady_clock::now() + kAnswerIdle, [weak = self] {
      if (auto p = weak.lock()) {
        p->answer_went_idle = true;
        p->channel.socket.abort();
      }
    });
  }

  tcp::socket local;
  TunnelChannel channel;
  Opening opening;
  TunnelMode mode = TunnelMode::Unverified;
  std::vector<std::uint8_t> read_buffer;
  std::optional<ConnectionOutcome> outcome;
  // A local read or write in flight reports a reset of the local socket itself.
  bool reading_local = false;
  bool writing_local = false;
  bool writing_daemon = false;
  bool local_ended = false;  // the local end of file was seen and the closing handshake begun
  bool answer_went_idle = false;
  std::optional<std::string> send_failure;  // an unverified tunnel's failed send, for the reading side
  net::Deadline answer_idle;
  std::weak_ptr<Pump> self;
};

// A connection whose task is being aborted ends as cancelled, not by whatever its cancelled
// operation reported.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A send to the daemon failed. A verified tunnel ends by its end-of-stream rule; an unverified one
// lets the reading side decide, since a close frame may still be waiting there, and a stream that
// ends without one then fails with this error (the reset the send met is not seen twice).
void end_sending(Pump& p, const net::NetError& error) {
  if (tunnel_end_outcome(p.mode, TunnelEnd::SendFailed) == OutcomeKind::Failed) {
    if (!p.send_failure) p.send_failure = error.text;
    return;
  }
  p.claim(finished_websocket_outcome(p.mode));
  p.stop_both();
}

// One chunk of the local client's bytes (in the read buffer) to the daemon, sealed in a verified
// tunnel; false when the connection ended.
asio::awaitable<bool> send_chunk(Pump& p, std::size_t n) {
  std::size_t size = n;
  if (p.channel.transport) {
    auto sealed = p.channel.transport->send.encrypt_into(std::span<const std::uint8_t>(p.read_buffer.data(), n),
                                                         p.read_buffer);
    if (!sealed) {
      p.claim_failed(codec::cat("encrypting a tunnel chunk failed: ", sealed.error().message()));
      p.stop_both();
      co_return false;
    }
    size = *sealed;
  }
  p.writing_daemon = true;
  auto sent = co_await p.channel.socket.write(asio::buffer(p.read_buffer.data(), size), true);
  p.writing_daemon = false;
  if (p.outcome) co_return false;
  co_await throw_if_cancelled();
  if (!sent) {
    end_sending(p, sent.error());
    co_return false;
  }
  co_return true;
}

// In a verified tunnel, the sealed empty message. Failures are of no consequence here: the
// connection is ending, or the close that follows fails too.
asio::awaitable<void> send_sealed_end(Pump& p) {
  std::array<std::uint8_t, kNoiseTagBytes> sealed{};
  auto n = p.channel.transport->send.encrypt_into({}, sealed);
  if (n) (void)co_await p.channel.socket.write(asio::buffer(sealed.data(), *n), true);
}

// The local end of file: the end of stream (sealed in a verified tunnel) and a close without
// status start the closing handshake; what the daemon still sends is relayed until its close.
asio::awaitable<void> begin_closing(Pump& p) {
  p.local_ended = true;
  p.expect_answer_within_idle_bound();
  if (p.channel.transport) co_await send_sealed_end(p);
  auto closing = co_await p.channel.socket.send_close(std::nullopt);
  if (p.outcome) co_return;
  co_await throw_if_cancelled();
  if (!closing) end_sending(p, closing.error());
}

// The end of the WebSocket after the local client stopped reading: the end of stream when nothing
// else is being sealed, and a close that waits a moment for the daemon's.
asio::awaitable<void> end_websocket(Pump& p) {
  if (p.channel.transport && !p.local_ended && !p.writing_daemon) co_await send_sealed_end(p);
  (void)co_await p.channel.socket.close(std::nullopt, kCloseLinger);
}

asio::awaitable<void> local_to_daemon(Pump& p) {
  const std::size_t room = p.verified() ? kVerifiedReadBytes : kUnverifiedReadBytes;
  // First what the client sent while the connection opened.
  std::span<const std::uint8_t> held = p.opening.held;
  while (!held.empty()) {
    const std::size_t n = std::min(room, held.size());
    std::memcpy(p.read_buffer.data(), held.data(), n);
    held = held.subspan(n);
    if (!co_await send_chunk(p, n)) co_return;
  }
  std::vector<std::uint8_t>().swap(p.opening.held);  // its memory too, for the connection's whole life
  if (!p.opening.ended) {
    while (!p.outcome) {
      p.reading_local = true;
      auto [ec, n] = co_await p.local.async_read_some(asio::buffer(p.read_buffer.data(), room),
                                                      asio::as_tuple(asio::use_awaitable));
      p.reading_local = false;
      if (p.outcome) co_return;
      co_await throw_if_cancelled();
      if (ec == asio::error::eof) break;
      if (ec) {
        p.claim_failed(codec::cat("reading the local connection failed: ", ec.message()));
        p.stop_both();
        co_return;
      }
      if (!co_await send_chunk(p, n)) co_return;
    }
  }
  if (!p.outcome) co_await begin_closing(p);
}

// Writes daemon bytes to the local socket; false when the local client has gone.
asio::awaitable<bool> write_local(Pump& p, std::span<const unsigned char> bytes) {
  if (bytes.empty()) co_return true;
  p.writing_local = true;
  auto [ec, n] = co_await asio::async_write(p.local, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  p.writing_local = false;
  (void)n;
  if (ec) co_await throw_if_cancelled();
  co_return !ec;
}

// How a failed WebSocket read ends the connection.
ConnectionOutcome read_failure_outcome(const Pump& p, const net::NetError& error) {
  if (p.answer_went_idle) {
    return OutcomeFailed{Error(ErrorKind::Unexpected,
                               codec::cat("the daemon neither answered nor closed the tunnel within ",
                                          static_cast<std::int64_t>(kAnswerIdle.count()),
                                          " s after the local client ended its request"))};
  }
  if (p.verified() && error.kind == net::NetErrorKind::BodyTooLarge) {
    return OutcomeFailed{Error(ErrorKind::Unexpected,
                               codec::cat("a tunnel frame did not authenticate: ",
                                          noise::Error{noise::Errc::message_too_long}.message()))};
  }
  if (tunnel_end_outcome(p.mode, TunnelEnd::ReadFailed) == OutcomeKind::Failed) {
    return OutcomeFailed{Error(ErrorKind::Unexpected, error.text)};
  }
  return finished_websocket_outcome(p.mode);
}

asio::awaitable<void> daemon_to_local(Pump& p) {
  for (;;) {
    // A verified tunnel opens whole messages, each one Noise message; an unverified one relays
    // each piece as it arrives, however large its message.
    // The idle bound runs only while the daemon is awaited, not while a slow client reads.
    if (p.local_ended) p.expect_answer_within_idle_bound();
    net::NetResult<net::WsMessage> message;
    if (p.verified()) {
      message = co_await p.channel.socket.read(kNoiseMaxMessage);
    } else {
      message = co_await p.channel.socket.read_some();
    }
    if (p.outcome) co_return;
    co_await throw_if_cancelled();
    if (!p.answer_went_idle) p.answer_idle.disarm();
    if (!message) {
      p.claim(read_failure_outcome(p, message.error()));
      break;
    }
    if (message->kind == net::WsMessageKind::Ended) {
      if (tunnel_end_outcome(p.mode, TunnelEnd::MessagesEnded) != OutcomeKind::Failed) {
        p.claim(finished_websocket_outcome(p.mode));
      } else if (p.send_failure) {
        p.claim_failed(*p.send_failure);
      } else {
        p.claim_failed("the tunnel's WebSocket ended without a close frame, so its stream may have been cut short");
      }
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
    std::span<unsigned char> data = message->data;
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
      auto opened = p.channel.transport->recv.decrypt_into(data, data);
      if (!opened) {
        p.claim_failed(codec::cat("a tunnel frame did not authenticate: ", opened.error().message()));
        break;
      }
      if (*opened == 0) {
        if (p.claim(OutcomeClean{})) co_await end_websocket(p);
        break;
      }
      data = data.first(*opened);
    }
    const bool written = co_await write_local(p, data);
    if (p.outcome) co_return;
    if (!written) {
      if (p.claim(OutcomeClean{})) co_await end_websocket(p);
      break;
    }
  }
  p.stop_both();
}

// The local client going away while nothing reads or writes its socket (the pump waits on the
// daemon) ends the connection at once.
asio::awaitable<void> watch_local(Pump& p) {
  // The other sides may have ended before this one started: nothing would cancel its wait.
  while (!p.outcome) {
    auto [ec] = co_await p.local.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec || p.outcome) co_return;
    auto gone = local_gone(p.local);
    if (!gone) continue;
    if (p.reading_local || p.writing_local) co_return;  // that operation reports it as its own end
    p.claim_failed(codec::cat("the local client went away while the tunnel waited on the daemon: ", *gone));
    p.stop_both();
    co_return;
  }
}

// What a group of coroutines threw, unwrapped from the groups' own wrapping.
[[noreturn]] void rethrow_first(std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& several) {
      e = several.first_exception();
    }
  }
}

asio::awaitable<ConnectionOutcome> run_pump(std::shared_ptr<Pump> p) {
  try {
    auto all_sides = (local_to_daemon(*p) && daemon_to_local(*p)) && watch_local(*p);
    co_await std::move(all_sides);
  } catch (const asio::multiple_exceptions& several) {
    rethrow_first(several.first_exception());  // every side saw the abort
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

// The outcome after the WebSocket is gone: a failed connection, and a verified one whose end proves
// nothing sound, reset the local socket, so the client sees the cut instead of an end of file.
ConnectionOutcome close_local(tcp::socket& local, bool verified, ConnectionOutcome outcome) {
  if (resets_local_socket(verified, outcome_kind(outcome))) {
    error_code ec;
    local.set_option(asio::socket_base::linger(true, 0), ec);
    // A failure already says why the connection ended; the reset's own failure would hide it.
    if (ec && outcome_kind(outcome) != OutcomeKind::Failed) {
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
  Opening opening;
  std::optional<TunnelOpen> open_result;
  auto opening_watched = open_into(target, open_result) || watch_opening(local, opening);
  co_await std::move(opening_watched);
  co_await throw_if_cancelled();
  // A client that went away ends the connection even if the open, cut short by it, ended too.
  if (opening.gone || !open_result) {
    cut.armed = false;
    ConnectionOutcome gone = OutcomeFailed{Error(
        ErrorKind::Unexpected, codec::cat("the local client went away while the tunnel was opening: ",
                                          opening.gone.value_or("it is gone")))};
    co_return close_local(local, verified, std::move(gone));
  }
  TunnelOpen opened = std::move(*open_result);
  if (auto* early = std::get_if<ConnectionOutcome>(&opened)) {
    cut.armed = false;
    co_return close_local(local, verified, std::move(*early));
  }
  auto pump = std::make_shared<Pump>(std::move(local), std::move(std::get<TunnelChannel>(opened)), std::move(opening));
  pump->self = pump;
  cut.socket = &pump->local;
  cut.pump = pump;
  auto strand = pump->channel.socket.strand();
  ConnectionOutcome outcome = co_await rt::await_on(strand, run_pump(pump));
  cut.armed = false;
  pump->channel = TunnelChannel{};
  co_return close_local(pump->local, verified, std::move(outcome));
}

}  // namespace zz::serve

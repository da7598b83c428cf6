// Opening one tunnel connection: the upgrade request through the endpoint proxy to the daemon's
// tunnel route, then, for a verified tunnel, the Noise KK handshake that proves the far end holds
// the VM's key, confirmed with a sealed ready marker.
#include <array>

#include <boost/asio/this_coro.hpp>

#include "components/edges/serve/tunnel_connection.hpp"
#include "components/edges/serve/tunnel_rules.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/deadline.hpp"
#include "platform/runtime/await_on.hpp"

namespace zz::serve {
namespace asio = boost::asio;

namespace {

// Every early failure in this file is an Unexpected error wrapped as a failed outcome.
ConnectionOutcome failed(std::string message) { return OutcomeFailed{Error(ErrorKind::Unexpected, std::move(message))}; }

std::string noise_text(const noise::Error& e) { return std::string(e.message()); }

// One text for any reply that fails to read, too large or undecryptable, naming the context it was
// checked against.
std::string verification_failure(std::uint16_t guest_port) {
  return codec::cat("the identity handshake reply did not verify against the pinned key and expected tunnel context "
                    "(protocol ", TUNNEL_PROTOCOL_VERSION, ", route ", TUNNEL_ROUTE, ", guest port ",
                    static_cast<unsigned>(guest_port), ")");
}

// Uses the preloaded static keys when present. Otherwise it builds from the identity's seed and VM
// key directly, which relies on verify_identity being set, as it is whenever a verified tunnel
// reaches this point.
noise::Result<noise::Handshake> identity_initiator(const TunnelTarget& target) {
  const TunnelPrologue prologue = tunnel_prologue(target.guest_port);
  if (target.identity_keys) return noise::Handshake::initiator(prologue, target.identity_keys);
  return noise::Handshake::initiator(prologue, target.verify_identity->host_seed, target.verify_identity->vm_public_key);
}

// Message 1, the daemon's reply verified against the pinned key, and the sealed ready marker.
asio::awaitable<TunnelOpen> identity_exchange(net::WebSocket ws, std::shared_ptr<const TunnelTarget> target) {
  const std::uint16_t guest_port = target->guest_port;
  auto built = identity_initiator(*target);
  if (!built) co_return failed(codec::cat("could not build the identity initiator: ", noise_text(built.error())));
  noise::Handshake handshake = std::move(*built);
  // One buffer of the largest message size serves for writing message 1, reading the reply's
  // payload and sealing the marker, so each step overwrites the last.
  std::vector<std::uint8_t> buffer(noise::kMaxMessage);
  static constexpr std::uint8_t kFirstPayload[] = {0x01};
  auto first = handshake.write_message_into(kFirstPayload, buffer);
  if (!first) co_return failed(codec::cat("writing the identity handshake failed: ", noise_text(first.error())));
  auto sent = co_await ws.write(asio::buffer(buffer.data(), *first), true);
  if (!sent) co_return failed("the tunnel closed before the identity handshake could be sent");

  std::size_t payload_size = 0;
  // Text frames are skipped and the first binary frame is taken as the reply. A close frame ends
  // the connection as Refused when it names a refusal, else as Clean. A stream end with no close
  // frame is a failure.
  for (;;) {
    auto message = co_await ws.read(noise::kMaxMessage);
    // A reply larger than any handshake message cannot verify, so it gets the same verification
    // text as a reply that fails to decrypt.
    if (!message && message.error().kind == net::NetErrorKind::BodyTooLarge) co_return failed(verification_failure(guest_port));
    if (!message) co_return failed(codec::cat("the tunnel failed mid-handshake: ", message.error().text));
    if (message->kind == net::WsMessageKind::Text) continue;
    if (message->kind == net::WsMessageKind::Ended) co_return failed("the tunnel closed mid-handshake with no close frame");
    if (message->kind == net::WsMessageKind::Close) {
      if (auto refusal = close_frame_refusal(message->close)) co_return ConnectionOutcome(std::move(*refusal));
      co_return ConnectionOutcome(OutcomeClean{});
    }
    auto read = handshake.read_message_into(message->data, buffer);
    if (!read) co_return failed(verification_failure(guest_port));
    payload_size = *read;
    break;
  }
  // The reply's payload says whether the daemon will send its own end of stream. It is read here,
  // before the ready marker is sealed into the same buffer.
  const bool end_of_stream = daemon_sends_end_of_stream(std::span<const std::uint8_t>(buffer.data(), payload_size));
  auto split = handshake.split();
  if (!split) co_return failed(codec::cat("entering transport mode failed: ", noise_text(split.error())));
  noise::Transport transport = std::move(*split);
  // The ready marker is the first message sealed with the transport's send key, and it is written
  // before the channel is handed back for tunnelled bytes.
  auto marker = transport.send.encrypt_into(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(TUNNEL_READY_MARKER.data()),
                                    TUNNEL_READY_MARKER.size()),
      buffer);
  if (!marker) co_return failed(codec::cat("confirming the tunnel session failed: ", noise_text(marker.error())));
  auto confirmed = co_await ws.write(asio::buffer(buffer.data(), *marker), true);
  if (!confirmed) co_return failed(codec::cat("sending the tunnel confirmation failed: ", confirmed.error().text));
  co_return TunnelChannel{std::move(ws), std::move(transport), end_of_stream};
}

// The identity handshake over an open WebSocket, on its strand, given the time the connect and
// upgrade had: a daemon that never answers does not hold the connection for ever.
asio::awaitable<TunnelOpen> prove_identity(net::WebSocket ws, std::shared_ptr<const TunnelTarget> target) {
  // The deadline lives on the WebSocket's strand and starts a fresh span of connect_timeout from
  // now. When it fires, it closes the socket through its closer, so a pending read or write in the
  // exchange ends with an error.
  net::Deadline bound(ws.strand());
  bound.arm(std::chrono::steady_clock::now() + target->connect_timeout, ws.closer());
  auto exchange = identity_exchange(std::move(ws), target);
  TunnelOpen result = co_await std::move(exchange);
  // Read before disarming so a deadline that fired during the exchange is not lost. A timeout
  // replaces whatever the exchange returned, even a clean close or a refusal.
  const bool expired = bound.expired();
  bound.disarm();
  if (expired) {
    co_return failed(codec::cat("the identity handshake timed out after ",
                                static_cast<std::int64_t>(target->connect_timeout.count()),
                                " ms without the daemon's reply"));
  }
  co_return result;
}

}  // namespace

// Null both without an identity and when the keys cannot be made. A null here sends each
// connection to the raw-identity path in identity_initiator.
std::shared_ptr<const noise::StaticKeys> identity_static_keys(const std::optional<TunnelIdentity>& identity) {
  if (!identity) return nullptr;
  auto keys = noise::StaticKeys::make(identity->host_seed, identity->vm_public_key);
  return keys ? std::move(*keys) : nullptr;
}

asio::awaitable<TunnelOpen> open_tunnel(std::shared_ptr<const TunnelTarget> target) {
  // Only a proxied session mints subprotocols, and a failure to mint ends the connection with that
  // error.
  std::optional<std::vector<std::string>> subprotocols;
  if (target->session->proxied()) {
    auto minted = co_await target->session->tunnel_subprotocols();
    if (!minted) co_return ConnectionOutcome(OutcomeFailed{std::move(minted).error()});
    subprotocols = std::move(*minted);
  }
  const bool verified = target->verify_identity.has_value();
  const std::string url = tunnel_url(target->session->endpoint(), target->guest_port, verified);
  // A tunnel URL that does not parse is reported as InvalidArg, unlike the Unexpected failures
  // elsewhere.
  auto parsed = net::parse_ws_url(url);
  if (!parsed) {
    co_return ConnectionOutcome(OutcomeFailed{
        Error(ErrorKind::InvalidArg, codec::cat(url, " is not a usable WebSocket URL: ", parsed.error().text))});
  }
  net::Headers headers;
  if (subprotocols) {
    const std::string joined = codec::join(*subprotocols, ", ");
    // Header values are checked before sending: the joined subprotocols and the bearer line are
    // each refused if they hold a line break or NUL.
    if (!net::is_sendable_field_value(joined)) {
      co_return failed("the minted subprotocols are not a legal header value: it holds a line break or NUL");
    }
    headers.add("sec-websocket-protocol", joined);
  }
  const std::string bearer = codec::cat("Bearer ", target->session->agent_token());
  if (!net::is_sendable_field_value(bearer)) {
    co_return failed("the agent token is not a legal header value: it holds a line break or NUL");
  }
  headers.add("authorization", bearer);

  auto ex = co_await asio::this_coro::executor;
  // The connect and upgrade share connect_timeout; a verified tunnel's identity handshake then
  // gets a separate span of the same length.
  auto connected = co_await net::WebSocket::connect(ex, std::move(*parsed), std::move(headers), target->tls,
                                                    target->connect_timeout);
  if (!connected) {
    co_return failed(codec::cat("the tunnel handshake to port ", static_cast<unsigned>(target->guest_port), " failed: ",
                                connected.error().text,
                                ". Every endpoint-proxy WebSocket failure is close code 1006 with no reason, so if "
                                "this names nothing, retry the port over HTTPS to tell a scope mistake (403) from a "
                                "dead server (502)."));
  }
  // An unverified tunnel is ready as soon as the upgrade succeeds, with no transport and no daemon
  // end of stream.
  if (!verified) co_return TunnelChannel{std::move(*connected), std::nullopt, false};
  auto strand = connected->strand();
  // The handshake runs on the WebSocket's strand, where its deadline is also armed.
  co_return co_await rt::await_on(strand, prove_identity(std::move(*connected), std::move(target)));
}

}  // namespace zz::serve

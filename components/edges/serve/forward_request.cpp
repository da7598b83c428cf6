// One forwarded request: the Host check, the body read under its cap and deadline, the request
// re-sent to the guest port, and the guest's answer turned into the local client's.
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "components/edges/serve/forward_connection.hpp"
#include "components/edges/serve/forward_rules.hpp"
#include "platform/codec/text.hpp"

namespace zz::serve {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// The lock is needed because a response body stream that outlives its exchange may add its pending
// event while the connection's task takes the events.
void ExchangeLedger::add(ExchangeEvent event) {
  std::lock_guard lock(mutex);
  events.push_back(std::move(event));
}

// The list is swapped for an empty one under the lock. Each event therefore goes to exactly one
// take, and a second take right after returns nothing.
std::vector<ExchangeEvent> ExchangeLedger::take() {
  std::lock_guard lock(mutex);
  return std::exchange(events, {});
}

// Events go to the shared ledger, which the connection's loop also holds, so they survive a task
// dropped midway.
void send_exchange_event(ForwardConnectionContext& context, ExchangeEvent event) { context.ledger->add(std::move(event)); }

namespace {

// Every forwarder-side failure of an exchange is an Io net error, and only its text tells the
// cases apart.
net::NetError exchange_failure(std::string text) { return net::net_error(net::NetErrorKind::Io, std::move(text)); }

// The status passes through forward_error_status: 403 stays 403, and 1000 would become 502.
// Connection: close asks that the connection not be kept after this answer.
net::ServerResponse error_response(unsigned status, std::string text) {
  net::ServerResponse r;
  r.status = forward_error_status(status);
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.headers.add("connection", "close");
  r.body = net::bytes_body(std::move(text));
  return r;
}

// The false flag marks the exchange as not upgraded. The Forwarded event instead sets that flag
// from status 101.
ExchangeEvent refused_event(unsigned status, std::string detail) {
  return ExchangeEvent{ExchangeKind::Refused, static_cast<std::uint16_t>(status), false, std::move(detail)};
}

// A wait for the guest raced against the local client's going: the wait's result, or none when the
// client went first (recorded in the context, the wait cancelled).
template <class T>
asio::awaitable<std::optional<T>> unless_local_client_goes(asio::awaitable<T> wait, ForwardConnectionContext& ctx) {
  // With no watched socket (local_socket below zero), nothing can race the wait, so its result is
  // always returned.
  if (ctx.local_socket < 0) {
    auto done = co_await std::move(wait);
    co_return std::optional<T>(std::move(done));
  }
  // The || operator runs both waits and cancels the one that loses. Its variant's index tells
  // which side finished first.
  auto race = std::move(wait) || local_client_gone(ctx.local_socket);
  auto raced = co_await std::move(race);
  // Index 1 means local_client_gone won. Its way of going is kept in the context, so callers can
  // build the went-away error from it.
  if (raced.index() == 1) {
    ctx.local_gone = std::get<1>(raced);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

// The text matches the connection's own failure for this case, wrapped as a net error.
net::NetError went_away(LocalGone how) { return exchange_failure(local_client_went_away(how).message); }

// The streamed body of a passed-on response: each chunk under its own deadline, the exchange's
// event sent once the announced length has passed or the body has ended.
class GuestBodyStream final : public net::ResponseBody {
 public:
  // remaining_ starts from the guest's Content-Length and stays empty when none was announced. In
  // that case the event goes out only at the zero-byte read.
  GuestBodyStream(net::HttpResponse response, ExchangeEvent pending, std::shared_ptr<ForwardConnectionContext> context,
                  std::chrono::milliseconds timeout)
      : response_(std::move(response)), remaining_(response_.content_length()), pending_(std::move(pending)),
        context_(std::move(context)) {
    // The exchange timeout bounds each read while idle, not the whole body. An IdleRead error from
    // it becomes the timed-out message below.
    response_.set_idle_limit(timeout);
    // One 64 KiB buffer is reused by every next(), so a returned span is valid only until the
    // following call.
    buffer_.resize(64 * 1024);
  }

  asio::awaitable<net::NetResult<std::optional<std::span<const unsigned char>>>> next() override {
    // Once the guest's body has all come, nothing is awaited, and a client that read all of it
    // may well have gone already.
    // (Awaited in statements of their own: g++ 12 destroys the result of a co_await inside a
    // conditional expression twice.)
    auto reading = response_.read_some(asio::buffer(buffer_));
    std::optional<net::NetResult<std::size_t>> raced;
    if (response_.body_done()) {
      auto read = co_await std::move(reading);
      raced.emplace(std::move(read));
    } else {
      auto watched = unless_local_client_goes(std::move(reading), *context_);
      raced = co_await std::move(watched);
    }
    // No value means the local client went first, and unless_local_client_goes stored how.
    if (!raced) co_return unexpected(went_away(*context_->local_gone));
    auto& read = *raced;
    if (!read) {
      if (read.error().kind == net::NetErrorKind::IdleRead) {
        co_return unexpected(exchange_failure("reading the guest's response body timed out"));
      }
      co_return unexpected(exchange_failure(codec::cat("reading the guest's response body failed: ", read.error().text)));
    }
    const std::size_t n = *read;
    // A zero-byte read is the body's end. The pending event goes out if the length count has not
    // sent it already, and nullopt ends the body.
    if (n == 0) {
      send_pending();
      co_return std::nullopt;
    }
    // Example: with Content-Length 100000 and reads of 65536 then 34464, remaining_ becomes 34464,
    // then 0. The event is sent before that last chunk is handed out.
    if (remaining_) {
      const bool reached_end = *remaining_ <= n;
      *remaining_ = reached_end ? 0 : *remaining_ - n;
      if (reached_end) send_pending();
    }
    co_return std::span<const unsigned char>(buffer_.data(), n);
  }

  // This passes on the guest's announced length, and is empty when the guest announced none.
  std::optional<std::uint64_t> exact_size() const override { return response_.content_length(); }

 private:
  // The event is sent at most once, because pending_ is reset after the first send. Both the
  // length reaching zero and the final zero-byte read may call this.
  void send_pending() {
    if (pending_) send_exchange_event(*context_, std::move(*pending_));
    pending_.reset();
  }

  net::HttpResponse response_;
  std::optional<std::uint64_t> remaining_;
  std::optional<ExchangeEvent> pending_;
  std::shared_ptr<ForwardConnectionContext> context_;
  std::vector<unsigned char> buffer_;
};

// A direct session's URL: the endpoint's, with the guest port.
net::NetResult<std::string> direct_url(const std::string& endpoint, const std::string& url_text, std::uint16_t port) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    return unexpected(exchange_failure(
        codec::cat(endpoint, " is not an endpoint a request can be addressed to: ", parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  // A URL with no authority, an empty host or the file scheme is refused, since a port has nowhere
  // to go there.
  if (!url.has_authority() || url.encoded_host().empty() || url.scheme() == "file") {
    return unexpected(exchange_failure(codec::cat(endpoint, " names no host a port can be set on")));
  }
  // url_text already carries the path. An https endpoint with guest port 443 ends up with no
  // explicit port, while port 8080 gives host:8080. Port 80 over http works the same way.
  const bool implied = (url.scheme() == "https" && port == 443) || (url.scheme() == "http" && port == 80);
  if (implied) {
    url.remove_port();
  } else {
    url.set_port_number(port);
  }
  return std::string(url.buffer());
}

}  // namespace

asio::awaitable<net::NetResult<net::ServerResponse>> forward_request(net::ServerRequest request,
                                                                     std::shared_ptr<ForwardConnectionContext> context) {
  ForwardConnectionContext& ctx = *context;
  const ForwardConfig& config = ctx.config;
  // The Host is checked before any body is read. A refused Host gets a 403 and a Refused event.
  if (!host_names_local_forward(request.headers, config.local_address)) {
    send_exchange_event(ctx, refused_event(403, std::string(kHostRefusal)));
    // responded is set on every path that returns an answer. At the connection's end it lets a
    // header timeout on an idle kept connection count as a clean end.
    ctx.responded = true;
    co_return error_response(403, std::string(kHostRefusal));
  }
  // Unlike the Host refusal, this answer and the 413 below record no exchange event.
  if (uses_other_transfer_coding(request.headers)) {
    ctx.responded = true;
    co_return error_response(501, std::string(kOtherTransferCoding));
  }
  if (announces_body_over_limit(request.headers)) {
    ctx.responded = true;
    co_return error_response(413, std::string(kBodyTooLarge));
  }
  // The whole body is read before the guest is contacted, capped at FORWARD_BODY_LIMIT and due
  // within five seconds. Its pieces are later lent to the outgoing request.
  auto body = co_await request.body.read_all_pieces(FORWARD_BODY_LIMIT, Clock::now() + kForwardBodyDeadline);
  if (!body) {
    ctx.responded = true;
    switch (body.error()) {
      case net::BodyReadError::TimedOut: co_return error_response(408, std::string(kBodyTimedOut));
      case net::BodyReadError::TooLarge: co_return error_response(413, std::string(kBodyTooLarge));
      case net::BodyReadError::Malformed: co_return error_response(400, std::string(kBodyMalformed));
    }
  }
  const std::string path = request_path_and_query(request.target);
  const std::string endpoint = config.session->endpoint();
  HeaderPairs proxy_headers;
  // A proxied session keeps this URL and adds freshly minted headers for the guest port. A direct
  // session instead has the guest port written into it.
  std::string url = forward_endpoint_url(endpoint, path);
  if (config.session->proxied()) {
    auto minted = co_await config.session->forward_headers(config.guest_port);
    // A minting failure ends the exchange with an error and no response.
    if (!minted) co_return unexpected(exchange_failure(minted.error().message));
    proxy_headers = std::move(*minted);
  } else {
    auto direct = direct_url(endpoint, url, config.guest_port);
    if (!direct) co_return unexpected(std::move(direct).error());
    url = std::move(*direct);
  }
  net::Headers headers = request.headers;
  // Whether the client asked for an upgrade decides if Upgrade survives the strip, and later
  // whether a 101 is accepted.
  const bool upgrade_asked = headers.contains("upgrade");
  strip_hop_by_hop_headers(headers, upgrade_asked);
  net::HttpRequest out;
  out.method = request.method;
  out.url = url;
  for (const auto& f : headers) {
    if (!never_forwarded(f.name)) out.headers.add(f.name, f.value);
  }
  for (auto& [name, value] : proxy_headers) out.headers.add(std::move(name), std::move(value));
  // The pieces stay in this frame until the send below has completed.
  for (const std::string& piece : *body) out.borrowed_body.push_back(asio::buffer(piece));
  // head_timeout bounds only the wait for the response head. The body is bounded read by read in
  // GuestBodyStream.
  out.head_timeout = config.exchange_timeout;
  out.use = net::ConnectionUse::Stream;
  auto sending = ctx.client.send(std::move(out));
  // If the local client goes while the head is awaited, the send is cancelled and the exchange
  // fails.
  auto raced = co_await unless_local_client_goes(std::move(sending), ctx);
  if (!raced) co_return unexpected(went_away(*ctx.local_gone));
  auto& sent = *raced;
  if (!sent) {
    if (sent.error().kind == net::NetErrorKind::HeadTimeout) {
      co_return unexpected(exchange_failure("the guest's response head timed out"));
    }
    co_return unexpected(exchange_failure(codec::cat("forwarding the request to the endpoint failed: ", sent.error().text)));
  }
  net::HttpResponse response = std::move(*sent);
  const unsigned status = response.status();
  // A 401, 403 or 502 from the endpoint is replaced by the forwarder's explanation, with the same
  // status.
  if (auto refusal = endpoint_refusal_text(status, config.guest_port)) {
    send_exchange_event(ctx, refused_event(status, *refusal));
    ctx.responded = true;
    co_return error_response(status, std::move(*refusal));
  }
  net::ServerResponse answer;
  answer.status = status;
  answer.headers = response.headers();
  // For a 101, Upgrade is kept and Connection set to upgrade. For any other status, every
  // hop-by-hop header goes.
  strip_hop_by_hop_headers(answer.headers, status == 101);
  ExchangeEvent forwarded{ExchangeKind::Forwarded, static_cast<std::uint16_t>(status), status == 101, ""};
  if (status == 101 && (!upgrade_asked || !response.headers().contains("upgrade"))) {
    // Nothing to switch to: piping the connection raw would pass on bytes neither side agreed on.
    const std::string_view why = upgrade_asked ? kUpgradeUnnamed : kUpgradeNotAsked;
    send_exchange_event(ctx, refused_event(502, std::string(why)));
    ctx.responded = true;
    co_return error_response(502, std::string(why));
  }
  // The upgraded guest connection is parked in upgrade_slot. serve_forward_connection takes it
  // after the HTTP server ends and pipes it to the local stream.
  if (status == 101) {
    auto taken = co_await response.take_upgraded();
    if (!taken) {
      co_return unexpected(exchange_failure(codec::cat("the endpoint answered 101 but did not upgrade: ", taken.error().text)));
    }
    ctx.upgrade_slot.emplace(std::move(*taken));
    send_exchange_event(ctx, std::move(forwarded));
    ctx.responded = true;
    co_return answer;
  }
  // A response that carries no body by HTTP's rules, or announces length 0, records its event now,
  // since no body stream will send it.
  const bool bodiless = request.method == "HEAD" || status < 200 || status == 204 || status == 304;
  if (bodiless || response.content_length() == std::optional<std::uint64_t>(0)) {
    send_exchange_event(ctx, std::move(forwarded));
    ctx.responded = true;
    co_return answer;
  }
  // Otherwise the event rides inside the body stream and is recorded when the body ends or its
  // length is reached. The stream holds the shared context, so that context outlives this frame.
  answer.body = std::make_unique<GuestBodyStream>(std::move(response), std::move(forwarded), context,
                                                  config.exchange_timeout);
  ctx.responded = true;
  co_return answer;
}

}  // namespace zz::serve

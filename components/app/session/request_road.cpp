#include "components/app/session/request_road.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "components/app/session/proxy_tokens.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"
#include "platform/runtime/deadline.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSnippetBytes = 512;

std::optional<WireKind> wire_kind_of_status(std::uint16_t status) {
  switch (status) {
    case 400: return WireKind::ProtocolError;
    case 401: return WireKind::Unauthorized;
    case 404: return WireKind::NotFound;
    case 408: return WireKind::RequestTimeout;
    case 409: return WireKind::Conflict;
    case 410: return WireKind::StdinClosed;
    case 413: return WireKind::TooLarge;
    case 503: return WireKind::NotBootstrapped;
    case 507: return WireKind::InsufficientStorage;
    default: break;
  }
  if (status >= 500) return WireKind::ServerError;
  return std::nullopt;
}

bool wants_bearer(const DaemonRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (codec::ascii_lower(name) == kTokenIntentHeader) return value != "none";
  }
  return true;
}

// The request as the transport takes it: `front` (the proxy headers and the bearer unless the
// request waives it) before its own, the timeout and the endpoint of the moment.
DaemonRequest address(const DaemonSession& session, DaemonRequest request, HeaderList front) {
  for (auto& header : request.headers) {
    if (header.first != kTokenIntentHeader) front.push_back(std::move(header));
  }
  request.headers = std::move(front);
  if (!request.timeout) request.timeout = session.request_timeout();
  request.endpoint = session.endpoint();
  return request;
}

// The same, minting a proxy token first if needed.
asio::awaitable<Result<DaemonRequest>> addressed(DaemonSession session, DaemonRequest request) {
  auto heading = proxy_headers(session, wants_bearer(request));
  Result<HeaderList> front = co_await std::move(heading);
  if (!front) co_return fail(std::move(front).error());
  co_return address(session, std::move(request), std::move(*front));
}

// The request ready to go in place, when nothing but the transport can hold it up: the transport
// keeps its deadline, the proxy headers need no mint, and the body ends in the answer (a sink or
// stream of the caller's could hold the read up beyond the deadline). None otherwise.
std::optional<DaemonRequest> ready_in_place(const DaemonSession& session, DaemonRequest& request) {
  if (!session.transport()->keeps_deadline() || request.body_sink || request.body_stream || request.body_source) {
    return std::nullopt;
  }
  std::optional<HeaderList> front = proxy_headers_at_hand(session, wants_bearer(request));
  if (!front) return std::nullopt;
  return address(session, std::move(request), std::move(*front));
}

asio::awaitable<Result<DaemonResponse>> send_through_proxy(DaemonSession session, DaemonRequest request) {
  auto addressing = addressed(session, std::move(request));
  ZZ_CO_ASSIGN(DaemonRequest ready, co_await std::move(addressing));
  auto transport = session.transport();
  auto sending = transport->send(std::move(ready));
  co_return co_await std::move(sending);
}

// A transfer: only the proxy authentication runs under the road's deadline; the transport bounds
// the rest by progress.
asio::awaitable<Result<DaemonResponse>> send_transfer(DaemonSession session, DaemonRequest request) {
  const char* method = request.method;
  const std::string path = request.path;
  const TimeSpan deadline = request.timeout.value_or(session.request_timeout());
  auto racing = rt::with_deadline(deadline, addressed(session, std::move(request)));
  std::optional<Result<DaemonRequest>> ready = co_await std::move(racing);
  if (!ready) co_return fail(request_overran(method, path));
  if (!*ready) co_return fail(std::move(*ready).error());
  auto transport = session.transport();
  auto sending = transport->send(std::move(**ready));
  co_return co_await std::move(sending);
}

// Any other request: the whole send under the request's deadline, kept by the transport when
// nothing else can hold the request up, else raced against the road's own timer.
asio::awaitable<Result<DaemonResponse>> send_within_deadline(DaemonSession session, DaemonRequest request) {
  if (std::optional<DaemonRequest> ready = ready_in_place(session, request)) {
    // It runs on the thread that runs the call (a blocking caller's own, for a plain connection),
    // with no timer, strand or wake-up of the road's own.
    auto transport = session.transport();
    auto sending = transport->send(std::move(*ready));
    co_return co_await std::move(sending);
  }
  const char* method = request.method;
  const std::string path = request.path;
  const TimeSpan deadline = request.timeout.value_or(session.request_timeout());
  auto racing = rt::with_deadline(deadline, send_through_proxy(session, std::move(request)));
  std::optional<Result<DaemonResponse>> answer = co_await std::move(racing);
  if (!answer) co_return fail(request_overran(method, path));
  co_return std::move(*answer);
}

}  // namespace

DaemonRequest daemon_request_new(const char* method, std::string path) {
  DaemonRequest request;
  request.method = method;
  request.path = std::move(path);
  return request;
}

DaemonRequest without_agent_token(DaemonRequest request) {
  request.headers.emplace_back(std::string(kTokenIntentHeader), "none");
  return request;
}

asio::awaitable<Result<DaemonResponse>> send_daemon_request(DaemonSession session, DaemonRequest request) {
  const char* method = request.method;
  const std::string path = request.path;
  auto sending = request.transfer ? send_transfer(session, std::move(request))
                                  : send_within_deadline(session, std::move(request));
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  ZZ_CO_CHECK(check_daemon_status(answer, method, path));
  co_return answer;
}

asio::awaitable<Result<DaemonResponse>> send_daemon_streaming(DaemonSession session, DaemonRequest request,
                                                               TimeSpan silence) {
  const char* method = request.method;
  const std::string path = request.path;
  auto heading = proxy_headers(session, true);
  ZZ_CO_ASSIGN(HeaderList front, co_await std::move(heading));
  for (auto& header : front) request.headers.push_back(std::move(header));
  request.endpoint = session.endpoint();
  auto transport = session.transport();
  auto sending = transport->send_streaming(std::move(request), silence);
  ZZ_CO_ASSIGN(DaemonResponse answer, co_await std::move(sending));
  ZZ_CO_CHECK(check_daemon_status(answer, method, path));
  co_return std::move(answer);
}

Status check_daemon_status(const DaemonResponse& response, std::string_view method, std::string_view path) {
  if (response.status >= 200 && response.status <= 299) return {};
  const std::string_view head = std::string_view(response.body).substr(0, kSnippetBytes);
  const std::string decoded = json::utf8_lossy_prefix(head, head.size());
  const std::string_view snippet = codec::trim_blanks(decoded);
  std::string message = codec::cat(method, " ", path, " -> ", static_cast<unsigned>(response.status));
  if (!snippet.empty()) message += codec::cat(": ", codec::escape_controls(snippet));
  if (auto wire = wire_kind_of_status(response.status)) return fail(error_from_wire_kind(*wire, std::move(message)));
  return fail(ErrorKind::Protocol, std::move(message));
}

}  // namespace zz::session

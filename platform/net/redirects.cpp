/*
 * Sends a request and follows redirects by sending it again through client.send. One deadline is
 * spread over every hop, and HTTPS is checked at each hop. Credential headers are dropped once an
 * address leaves the first origin, and a 303 turns the request into a GET.
 */
#include "platform/net/redirects.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::net {
namespace asio = boost::asio;

namespace {

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NetResult<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto reference = boost::urls::parse_uri_reference(location);
  auto from = boost::urls::parse_uri(base);
  if (!reference || !from) {
    return unexpected(net_error(NetErrorKind::Protocol, codec::cat("the redirect to ", codec::quote(location),
                                                                   " is not a valid address")));
  }
  boost::urls::url target;
  auto resolved = boost::urls::resolve(*from, *reference, target);
  if (!resolved) {
    return unexpected(net_error(NetErrorKind::Protocol, codec::cat("the redirect to ", codec::quote(location),
                                                                   " cannot be resolved: ", resolved.error().message())));
  }
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace

asio::awaitable<NetResult<HttpResponse>> send_following_redirects(HttpClient client, HttpRequest request,
                                                                  RedirectPolicy policy) {
  auto first = parse_url(request.url);
  if (!first) co_return unexpected(std::move(first).error());
  const std::string origin = first->origin();
  // The request's time limit covers every hop together.
  const auto limit = request.timeout.value_or(client.options().request_timeout);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // With kNoTimeout there is no deadline, and each hop keeps its timeout unchanged.
  if (limit != kNoTimeout) deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned hops = 0;; ++hops) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Each hop gets only the time left, never less than 1 ms, so a spent deadline never yields a
      // zero or negative timeout.
      request.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto url = parse_url(request.url);
    if (!url) co_return unexpected(std::move(url).error());
    if (policy.https_only && !url->is_https()) {
      co_return unexpected(net_error(NetErrorKind::InvalidUrl, codec::cat(hops == 0 ? "the address " : "the redirect to ",
                                                                          request.url, " is not HTTPS, and only HTTPS is allowed")));
    }
    // The comparison is with the first origin. The headers are removed from the request itself, so
    // they stay gone even if a later hop returns to the first origin.
    if (url->origin() != origin) {
      // Credentials were meant for the first origin alone.
      request.headers.remove("authorization");
      request.headers.remove("cookie");
      request.headers.remove("host");
    }
    auto sent = co_await client.send(request);
    if (!sent) co_return unexpected(std::move(sent).error());
    HttpResponse response = std::move(sent).value();
    auto location = response.headers().find("location");
    // A redirect status without a Location is answered as it is.
    if (!is_redirect(response.status()) || !location) co_return response;
    // hops counts redirects already followed. With max_redirects 10, eleven requests go out, and
    // the eleventh redirect is an error.
    if (hops == policy.max_redirects) {
      co_return unexpected(net_error(NetErrorKind::Protocol, codec::cat("more than ", policy.max_redirects,
                                                                        " redirects, the last to ", std::string(*location))));
    }
    auto next = resolve_location(request.url, *location);
    if (!next) co_return unexpected(std::move(next).error());
    request.url = std::move(next).value();
    // Only a 303 switches to GET and drops the body. A 301, 302, 307 or 308 resends the same
    // method and body.
    if (response.status() == 303 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      request.shared_body.reset();
    }
  }
}

}  // namespace zz::net

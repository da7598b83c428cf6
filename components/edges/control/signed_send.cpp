/*
 * Checks and sends one request that is already assembled. check_assembled refuses, as Unexpected,
 * a request whose URL does not parse or that has a header the wire cannot carry, so callers run it
 * before signing. send_and_read then sends the request and reads the whole body into a
 * FullResponse. Failures to send or to read become Retryable, except a client refusal of kind
 * Forked, which becomes a Precondition.
 */
#include "components/edges/control/signed_send.hpp"

#include <utility>

#include "components/edges/control/region_config.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::control {
namespace {

// The token characters allowed in an HTTP field name: letters, digits and these fifteen symbols;
// any other byte, including a space or a colon, fails.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A CR or LF would let a value start a new header line, so it is refused, as is NUL; every other
// byte passes.
bool is_field_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Error assembly_error(std::string_view operation, net::NetError cause) {
  return Error(ErrorKind::Unexpected, codec::cat("could not build the ", operation, " request: ", describe(cause)))
      .with_source(std::move(cause));
}

}  // namespace

Status check_assembled(const net::HttpRequest& request, std::string_view operation) {
  auto url = net::parse_url(request.url);
  if (!url) return fail(assembly_error(operation, std::move(url).error()));
  for (const auto& field : request.headers) {
    // Starts false for an empty name, since the loop below never runs to reject it.
    bool name_ok = !field.name.empty();
    for (char c : field.name) name_ok = name_ok && is_token_char(c);
    if (!name_ok || !is_field_value(field.value)) {
      return fail(assembly_error(
          operation, net::net_error(net::NetErrorKind::InvalidRequest,
                                    codec::cat("the header ", codec::quote(field.name), " cannot be sent"))));
    }
  }
  return {};
}

boost::asio::awaitable<Result<net::FullResponse>> send_and_read(const net::HttpClient& client, net::HttpRequest request,
                                                                std::string operation) {
  // Copied before the request is moved into send, so the error text can still name the URL.
  const std::string url = request.url;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    net::NetError cause = std::move(sent).error();
    // A client that refuses because the process forked gets the same refusal on any retry, so this
    // is a Precondition and not Retryable, and the URL is left out.
    if (cause.kind == net::NetErrorKind::Forked) {
      co_return fail(Error(ErrorKind::Precondition, codec::cat("the ", operation, " request was not sent: ", cause.text)));
    }
    co_return fail(Error(ErrorKind::Retryable,
                         codec::cat("the ", operation, " request to ", url, " did not complete: ", describe(cause)))
                       .with_source(std::move(cause)));
  }
  net::HttpResponse response = std::move(*sent);
  auto body = co_await response.read_body(kResponseBodyCap);
  if (!body) {
    net::NetError cause = std::move(body).error();
    co_return fail(Error(ErrorKind::Retryable,
                         codec::cat("could not read the ", operation, " response body: ", describe(cause)))
                       .with_source(std::move(cause)));
  }
  net::FullResponse full;
  full.status = response.status();
  full.headers = response.headers();
  full.body = std::move(*body);
  co_return full;
}

}  // namespace zz::control

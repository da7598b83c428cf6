#include "components/edges/control/signed_send.hpp"

#include <utility>

#include "components/edges/control/region_config.hpp"
#include "platform/codec/text.hpp"
#include "platform/net/url.hpp"

namespace zz::control {
namespace {

Error assembly_error(std::string_view operation, net::NetError cause) {
  return Error(ErrorKind::Unexpected, codec::cat("could not build the ", operation, " request: ", describe(cause)))
      .with_source(std::move(cause));
}

}  // namespace

Status check_assembled(const net::HttpRequest& request, std::string_view operation) {
  auto url = net::parse_url(request.url);
  if (!url) return fail(assembly_error(operation, std::move(url).error()));
  for (const auto& field : request.headers) {
    if (!net::is_http_token(field.name) || !net::is_sendable_field_value(field.value)) {
      return fail(assembly_error(
          operation, net::net_error(net::NetErrorKind::InvalidRequest,
                                    codec::cat("the header ", codec::quote(field.name), " cannot be sent"))));
    }
  }
  return {};
}

boost::asio::awaitable<Result<net::FullResponse>> send_and_read(net::HttpClient client, net::HttpRequest request,
                                                                std::string operation) {
  const std::string url = request.url;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    net::NetError cause = std::move(sent).error();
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

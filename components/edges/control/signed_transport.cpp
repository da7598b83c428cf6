/*
 * Carries one control-plane attempt. It resolves credentials, builds the request from the endpoint
 * and the path with a JSON content type, checks it, signs it with SigV4 for the region and the
 * signing name, then sends it and reads the answer. The status, the body and a reduced
 * x-amzn-errortype come back unjudged. credentials() only tests that the provider yields
 * credentials.
 */
#include "components/edges/control/signed_transport.hpp"

#include <utility>

#include "components/edges/control/region_config.hpp"
#include "components/edges/control/signed_send.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::control {
// For example, "ns#ThrottlingException:more" is cut to "ns#ThrottlingException" at the ':' and
// then to "ThrottlingException" after the '#'. A value with no ':' or '#' is only trimmed, and one
// holding a control byte other than tab, or any non-ASCII byte, gives none.
std::optional<std::string> reduce_error_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view code = value.substr(0, value.find(':'));
  if (const std::size_t hash = code.find('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
  return std::string(codec::trim_blanks(code));
}

boost::asio::awaitable<Result<ControlResponse>> SignedControlTransport::call(ControlRequest request) {
  // Copied because the operation name is needed after request members are moved out.
  const std::string operation = request.operation;
  ZZ_CO_ASSIGN(auto credentials, co_await resolve_credentials(credentials_, operation));

  net::HttpRequest http;
  http.method = control_method_token(request.method);
  http.url = endpoint_ + request.path;
  http.headers.add("content-type", std::string(kControlContentType));
  if (request.body) http.body = std::move(*request.body);
  // The check runs before signing, so an unsendable header fails here as Unexpected rather than
  // inside signing or on the wire.
  ZZ_CO_CHECK(check_assembled(http, operation));
  ZZ_CO_CHECK(sigv4_sign_request(http, credentials, region_name(region_), kControlSigningName,
                                 aws::SigningSettings::standard()));

  ZZ_CO_ASSIGN(auto answer, co_await send_and_read(http_client_, std::move(http), operation));
  ControlResponse response;
  response.status = static_cast<std::uint16_t>(answer.status);
  if (auto value = answer.headers.find("x-amzn-errortype")) response.error_type = reduce_error_type(*value);
  response.body = std::move(answer.body);
  co_return response;
}

boost::asio::awaitable<Status> SignedControlTransport::credentials() {
  // Asks the provider directly so a missing credential source is reported before any request is
  // built; the message lists the places the chain looks.
  auto got = co_await credentials_->provide();
  if (!got) {
    aws::CredentialsError cause = std::move(got).error();
    co_return fail(Error(ErrorKind::Credentials,
                         codec::cat("the default credential chain resolved no credentials for ", region_name(region_),
                                    ": ", describe(cause),
                                    ". It looks at environment variables, the shared config files, SSO, a credential "
                                    "process, then the instance metadata service."))
                       .with_source(std::move(cause)));
  }
  co_return Status{};
}

}  // namespace zz::control

// The control-plane transport over HTTPS: one attempt of one request, from credential resolution
// through SigV4 signing and sending to the raw response. A refusal of the service is a response
// here; the retry layer judges it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/control_port.hpp"
#include "components/core/prelude/region.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/net/http_client.hpp"

namespace zz::control {

inline constexpr std::string_view kControlSigningName = "lambda";
inline constexpr std::string_view kControlContentType = "application/json";

class SignedControlTransport final : public ControlTransport {
 public:
  // `endpoint`: the service's base URL, no trailing "/".
  SignedControlTransport(std::string endpoint, Region region, aws::SharedProvider credentials,
                         net::HttpClient http_client)
      : endpoint_(std::move(endpoint)),
        region_(std::move(region)),
        credentials_(std::move(credentials)),
        http_client_(std::move(http_client)) {}

  boost::asio::awaitable<Result<ControlResponse>> call(ControlRequest request) override;
  boost::asio::awaitable<Status> credentials() override;

  const std::string& endpoint() const { return endpoint_; }
  const Region& region() const { return region_; }

 private:
  std::string endpoint_;
  Region region_;
  aws::SharedProvider credentials_;
  net::HttpClient http_client_;
};

// The service's error code from an x-amzn-errortype value: printable ASCII and tabs only, the text
// before the first ':', after the first '#' within it, trimmed. None for any other byte.
std::optional<std::string> reduce_error_type(std::string_view header_value);

}  // namespace zz::control

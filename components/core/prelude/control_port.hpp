// The port through which every control-plane operation reaches the service: one signed attempt of
// one request. The retry loop, the refusal mapping and the operations sit above it; the signed HTTPS
// implementation sits below it in the edges, and tests hand the operations a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"

namespace zz {

enum class ControlMethod : std::uint8_t { Get, Post, Patch, Delete };

// "GET", "POST", "PATCH", "DELETE".
inline const char* control_method_token(ControlMethod m) {
  switch (m) {
    case ControlMethod::Get: return "GET";
    case ControlMethod::Post: return "POST";
    case ControlMethod::Patch: return "PATCH";
    case ControlMethod::Delete: return "DELETE";
  }
  return "GET";
}

// One call as the retry layer sends it; cloned for every attempt.
struct ControlRequest {
  std::string path;                 // below the endpoint, starting with the model version, query included
  std::optional<std::string> body;  // JSON text; absent is an empty body
  const char* operation = "";       // the API operation's name, e.g. "GetZizorir"
  ControlMethod method = ControlMethod::Get;
};

// The answer of one attempt that reached the service, whatever its status.
struct ControlResponse {
  std::uint16_t status = 0;
  std::optional<std::string> error_type;  // from x-amzn-errortype, reduced to the bare code
  std::string body;
};

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // One signed attempt; any status is a response. An Error means no answer was had.
  virtual boost::asio::awaitable<Result<ControlResponse>> call(ControlRequest request) = 0;
  // Asks the credential source once; reports only whether it gave credentials.
  virtual boost::asio::awaitable<Status> credentials() = 0;
};

}  // namespace zz

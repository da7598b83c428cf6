// Probes of the signed transport: each builds the client of the named region from the process's
// settings (as the module's classes will) and makes one call.
#include "tests/python/testkit/control_probes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/runtime.hpp"
#include "components/app/control/call/call_control.hpp"
#include "components/wiring/control/connect.hpp"
#include "components/edges/control/signed_aws_services.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
// (status as decimal text, error type or None, body), all as bytes.
using Answer = std::vector<std::optional<Bytes>>;

// Copies the string's bytes one for one into a byte vector.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The match is exact and case-sensitive, so "get" is refused with an invalid-argument error.
Result<ControlMethod> method_of(const std::string& token) {
  if (token == "GET") return ControlMethod::Get;
  if (token == "POST") return ControlMethod::Post;
  if (token == "PATCH") return ControlMethod::Patch;
  if (token == "DELETE") return ControlMethod::Delete;
  return fail(invalid_arg_error("method must be GET, POST, PATCH or DELETE"));
}

// Always three elements. The status becomes decimal text, so 404 becomes "404". The middle element
// is None when the response has no error type.
Answer answer_of(ControlResponse r) {
  Answer out;
  out.push_back(bytes_of(std::to_string(r.status)));
  out.push_back(r.error_type ? std::optional<Bytes>(bytes_of(*r.error_type)) : std::nullopt);
  out.push_back(bytes_of(r.body));
  return out;
}

// The method is checked before connecting, so a bad method fails without any network call.
// retrying chooses between call_control, which wraps the transport, and a single direct transport
// call.
asio::awaitable<Result<Answer>> call_through(std::string region, std::string method, std::string path,
                                             std::optional<std::string> body, bool retrying) {
  auto verb = method_of(method);
  if (!verb) co_return fail(std::move(verb).error());
  auto client = co_await control::connect_control_plane(unlisted_region(region));
  if (!client) co_return fail(std::move(client).error());
  // Every probe request carries the fixed operation name "ProbeCall".
  ControlRequest request{std::move(path), std::move(body), "ProbeCall", *verb};
  // Two separate awaits: g++ 12 destroys the result of a co_await inside ?: twice.
  Result<ControlResponse> r = fail(ErrorKind::Unexpected, "not called");
  if (retrying) {
    r = co_await control::call_control((*client)->transport, std::move(request));
  } else {
    r = co_await (*client)->transport->call(std::move(request));
  }
  if (!r) co_return fail(std::move(r).error());
  co_return answer_of(std::move(*r));
}

asio::awaitable<Result<Answer>> control_call(std::string region, std::string method, std::string path,
                                             std::optional<std::string> body) {
  // Differs from control_call_retrying only in the retrying flag passed to call_through.
  return call_through(std::move(region), std::move(method), std::move(path), std::move(body), false);
}

asio::awaitable<Result<Answer>> control_call_retrying(std::string region, std::string method, std::string path,
                                                      std::optional<std::string> body) {
  return call_through(std::move(region), std::move(method), std::move(path), std::move(body), true);
}

asio::awaitable<Status> probe_credentials(std::string region) {
  auto client = co_await control::connect_control_plane(unlisted_region(region));
  if (!client) co_return fail(std::move(client).error());
  // Connects as control_call does, then returns the transport's own credentials status without
  // making a request.
  co_return co_await (*client)->transport->credentials();
}
asio::awaitable<Status> control_credentials(std::string region) { return probe_credentials(std::move(region)); }

asio::awaitable<Status> put_with_services(std::string region, std::string bucket, std::string key, Bytes body) {
  auto services = co_await control::make_signed_aws_services(unlisted_region(region));
  if (!services) co_return fail(std::move(services).error());
  // The body bytes are copied into a std::string for put_object. A failure to build the services
  // returns before anything is sent.
  co_return co_await (*services)->put_object(std::move(bucket), std::move(key), std::string(body.begin(), body.end()));
}
asio::awaitable<Status> s3_put(std::string region, std::string bucket, std::string key, Bytes body) {
  return put_with_services(std::move(region), std::move(bucket), std::move(key), std::move(body));
}

asio::awaitable<Result<std::string>> identity_with_services(std::string region) {
  auto services = co_await control::make_signed_aws_services(unlisted_region(region));
  if (!services) co_return fail(std::move(services).error());
  // Returns the caller-identity string from the signed services, or the first error from building
  // them or from the call.
  co_return co_await (*services)->caller_identity();
}
asio::awaitable<Result<std::string>> sts_identity(std::string region) {
  return identity_with_services(std::move(region));
}

}  // namespace

void register_control_probes(Registrar& r) {
  // Every probe takes the region first. body defaults to None, and the request is then sent
  // without a body.
  r.add_function(function_def<&control_call>("control_call(region, method, path, body=None)\n--\n\n"));
  r.add_function(
      function_def<&control_call_retrying>("control_call_retrying(region, method, path, body=None)\n--\n\n"));
  r.add_function(function_def<&control_credentials>("control_credentials(region)\n--\n\n"));
  r.add_function(function_def<&s3_put>("s3_put(region, bucket, key, body)\n--\n\n"));
  r.add_function(function_def<&sts_identity>("sts_identity(region)\n--\n\n"));
}

}  // namespace zz::py

/*
 * Sends CreateZizorirAuthToken and turns its answer into proxy headers. create_zizorir_auth_token
 * validates the identifier and ports locally, writes the body, posts it to
 * zizorir_auth_token_path, and reads the reply into CreateAuthTokenResponseWire. The credential is
 * the map value under kProxyAuthHeader. Together with the client's daemon port it forms a
 * MintedToken, which proxy_headers_of turns into two headers. Read failures go through
 * auth_token_read_error, which keeps the body and the found value out of the message.
 */
#include "components/app/control/ops/auth_token.hpp"

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/launch_check.hpp"
#include "components/app/control/model/read_reply.hpp"
#include "components/app/control/model/service_paths.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/writer.hpp"

namespace zz::control {
namespace {

constexpr const char* kOperation = "CreateZizorirAuthToken";

// Merges several lambdas into one visitor for std::visit, with one call operator per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The reader says what it found ("string \"...\"", "integer `5`"); keep the kind, drop the value.
std::string without_found_value(std::string description) {
  // Only the first matching prefix is handled. Trace: 'invalid type: string "abc", expected a map'
  // finds the quote, backs up over the space, and becomes 'invalid type: string (value withheld),
  // expected a map'. A description with no quote or backtick before ", expected" comes back
  // unchanged.
  static constexpr std::string_view kPrefixes[] = {"invalid type: ", "invalid value: "};
  for (std::string_view prefix : kPrefixes) {
    if (!std::string_view(description).starts_with(prefix)) continue;
    const std::size_t expected = description.find(", expected ", prefix.size());
    const std::size_t found_end = expected == std::string::npos ? description.size() : expected;
    const std::size_t value_at = description.find_first_of("`\"", prefix.size());
    if (value_at != std::string::npos && value_at < found_end) {
      std::size_t cut = value_at;
      while (cut > prefix.size() && description[cut - 1] == ' ') --cut;
      description.replace(cut, found_end - cut, " (value withheld)");
    }
    break;
  }
  return description;
}

// Lists keys only, in the map's sorted order, each passed through codec::quote and separated by ",
// ". An empty map gives "[]".
std::string key_list(const std::map<std::string, std::string>& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.append(", ");
    first = false;
    out.append(codec::quote(key));
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Writes expirationInMinutes and an allowedPorts array. Each entry is an object holding exactly
// one of "port", a "range" object with startPort and endPort, or an empty "allPorts" object.
std::string write_auth_token_body(const std::vector<AllowedPort>& ports) {
  json::Writer w;
  w.begin_object().key("expirationInMinutes").number(kTokenLifetimeMinutes).key("allowedPorts").begin_array();
  for (const AllowedPort& entry : ports) {
    w.begin_object();
    std::visit(Overload{
                   [&](const AllowedPort::Port& p) { w.key("port").number(p.port); },
                   [&](const AllowedPort::Range& r) {
                     // The range object is closed here so that the end_object after visit closes
                     // the entry itself.
                     w.key("range").begin_object().key("startPort").number(r.start).key("endPort").number(r.end);
                     w.end_object();
                   },
                   [&](const AllowedPort::AllPorts&) { w.key("allPorts").begin_object().end_object(); },
               },
               entry.value);
    w.end_object();
  }
  w.end_array().end_object();
  return std::move(w).text();
}

// The kind is Platform, and the message gives only the body's length. The trimmed ReadError is
// still attached as the source.
Error auth_token_read_error(std::string_view body, json::ReadError cause) {
  cause.description = without_found_value(std::move(cause.description));
  return Error(ErrorKind::Platform,
               codec::cat("could not read the ", kOperation, " response (", cause.text(),
                          "). The service model for ", SERVICE_MODEL_VERSION,
                          " is what this client's shapes are transcribed from, so a member that has moved is a "
                          "drift-gate failure rather than a transport bug. Body: ",
                          body.size(), " bytes, not shown because the answer carries a proxy credential."))
      .with_source(std::move(cause));
}

boost::asio::awaitable<Result<MintedToken>> create_zizorir_auth_token(const ControlPlaneClient& client,
                                                                      std::string id,
                                                                      std::vector<AllowedPort> ports) {
  if (auto checked = check_identifier("zizorirIdentifier", id); !checked) co_return fail(std::move(checked).error());
  // An empty list is refused locally with Precondition instead of being sent.
  if (ports.empty()) {
    co_return fail(ErrorKind::Precondition,
                   "a proxy token must allow at least one port ('allowedPorts' declares min: 1). Name the ports "
                   "this token is for — the agent port plus any workload port reached through the endpoint.");
  }
  // Single ports and both range ends are checked in turn, stopping at the first failure. An
  // AllPorts entry leaves checked default-constructed and passes.
  for (const AllowedPort& entry : ports) {
    Status checked;
    if (const auto* p = std::get_if<AllowedPort::Port>(&entry.value)) {
      checked = check_port_number("allowedPorts[].port", p->port);
    } else if (const auto* r = std::get_if<AllowedPort::Range>(&entry.value)) {
      checked = check_port_number("allowedPorts[].range.startPort", r->start);
      if (checked) checked = check_port_number("allowedPorts[].range.endPort", r->end);
    }
    if (!checked) co_return fail(std::move(checked).error());
  }
  ControlRequest request{zizorir_auth_token_path(id), write_auth_token_body(ports), kOperation,
                         ControlMethod::Post};
  auto response = co_await call_control(client.transport, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto answer = json::read_document<CreateAuthTokenResponseWire>(response->body);
  if (!answer) co_return fail(auth_token_read_error(response->body, std::move(answer).error()));
  // A reply without the kProxyAuthHeader key is reported as Retryable, listing the keys that were
  // present.
  auto found = answer->auth_token.find(std::string(kProxyAuthHeader));
  if (found == answer->auth_token.end()) {
    co_return fail(Error(ErrorKind::Retryable, WireKind::AuthTokenMint,
                         codec::cat("the ", kOperation, " response carried no ", kProxyAuthHeader,
                                    " key. The authToken member is a map, not a string, and that key is the "
                                    "header value (keys present: ",
                                    key_list(answer->auth_token), ").")));
  }
  // The port comes from the client, not from the response.
  co_return MintedToken{std::move(found->second), client.daemon_port};
}

ProxyHeaders proxy_headers_of(const MintedToken& token) {
  // The port header is the decimal text of daemon_port, widened to unsigned before formatting.
  return ProxyHeaders{{std::string(kProxyAuthHeader), token.credential},
                      {std::string(kProxyPortHeader), codec::cat(static_cast<unsigned>(token.daemon_port))}};
}

}  // namespace zz::control

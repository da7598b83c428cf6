// The failures of the network layer: a small kind for callers that branch on it, and a text that
// says what happened, to whom.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/expected.hpp"

namespace zz::net {

enum class NetErrorKind {
  InvalidUrl,      // the URL cannot be parsed or uses a scheme other than http/https
  InvalidRequest,  // a method, header or target that cannot be put on the wire
  Config,          // TLS settings that cannot be loaded (a CA bundle file, for example)
  Resolve,         // the host name did not resolve
  Connect,         // no TCP connection could be made
  Tls,             // the TLS handshake failed, certificate verification included
  Timeout,         // the connect timeout or the request deadline passed
  Io,              // reading or writing failed, or the peer closed the connection early
  Protocol,        // the peer's answer is not valid HTTP
  BodyTooLarge,    // the body is larger than the caller's cap
  Forked,          // the client was made before the process forked; its connections are the parent's
  HeadTimeout,     // no response head within the request's head limit (a request with no deadline)
  IdleRead,        // a body read waited longer than the response's idle limit
  IdleWrite,       // a request write waited longer than the request's write idle limit
  BodySource,      // a produced request body failed or broke its announced length
};

struct NetError {
  NetErrorKind kind;
  std::string text;
};

template <class T>
using NetResult = zz::Expected<T, NetError>;

std::string_view kind_name(NetErrorKind kind);

inline NetError net_error(NetErrorKind kind, std::string text) { return NetError{kind, std::move(text)}; }

// The display form is the text; the debug form names the kind too.
std::string describe(const NetError& e);
std::string debug_describe(const NetError& e);

}  // namespace zz::net

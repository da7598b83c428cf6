// AWS credentials and the interface of everything that hands them out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/base/expected.hpp"

namespace zz::aws {

using SystemTime = std::chrono::system_clock::time_point;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<SystemTime> expiry;  // none for long-term keys
};

enum class CredentialsErrorKind {
  NotLoaded,  // this source is not configured; a chain moves on to the next
  Invalid,    // configured but unusable: a malformed file, a missing key, expired credentials
  Provider,   // the source failed to answer (process, endpoint, STS)
};

struct CredentialsError {
  CredentialsErrorKind kind;
  std::string text;
};

template <class T>
using CredentialsResult = zz::Expected<T, CredentialsError>;

inline CredentialsError credentials_error(CredentialsErrorKind kind, std::string text) {
  return CredentialsError{kind, std::move(text)};
}

std::string describe(const CredentialsError& e);
std::string debug_describe(const CredentialsError& e);

// A source of credentials. Implementations are shared between threads; provide() may be called
// concurrently.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual boost::asio::awaitable<CredentialsResult<Credentials>> provide() = 0;
};

using SharedProvider = std::shared_ptr<CredentialsProvider>;

}  // namespace zz::aws

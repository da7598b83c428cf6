// One conversation with the agent daemon inside one VM: what every daemon operation takes. A clone
// is cheap and shares the transport, the token cache, the clock and the endpoint with every other
// clone of its session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "components/core/prelude/daemon_port.hpp"
#include "components/core/prelude/ports.hpp"
#include "components/core/prelude/session_port.hpp"
#include "platform/runtime/mutex.hpp"

namespace zz::session {

inline constexpr std::uint16_t kDefaultDaemonPort = 9000;
inline constexpr TimeSpan kDefaultRequestTimeout = TimeSpan::from_secs(60);
inline constexpr TimeSpan kTokenRefreshAfter = TimeSpan::from_secs(1800);

// How a launch left the VM's outbound network.
enum class EgressPosture : std::uint8_t { Open, Unsealed, BestEffort, Sealed };

// "open", "unsealed", "best-effort", "sealed".
std::string_view egress_posture_name(EgressPosture posture);

class ProxyTokenCache;

// The endpoint all clones address. A resume that moves the VM replaces it once for all of them,
// and every request forms its URL from it when sent.
class SharedEndpoint {
 public:
  explicit SharedEndpoint(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return endpoint_;
  }
  void replace(std::string endpoint) const {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::string endpoint_;
};

// The guest's default user as (uid, gid), learnt once per session by the first staged upload. One
// filler at a time (the others wait for it); left empty when the filling fails, so that the next
// upload tries again.
struct DefaultUserCell {
  rt::AsyncMutex filling;
  std::mutex mutex;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> identity;
};

// What every clone shares. Nothing here is replaced after the build (the endpoint cell and the
// token cache change inside).
struct SessionShared {
  explicit SessionShared(std::string endpoint_) : endpoint(std::move(endpoint_)) {}
  std::string agent_token;
  TimeSpan request_timeout;
  std::shared_ptr<DaemonTransport> transport;
  std::shared_ptr<ProxyTokenCache> proxy;  // none: a direct session
  std::shared_ptr<Clock> clock;
  SharedEndpoint endpoint;
  std::shared_ptr<DefaultUserCell> default_user = std::make_shared<DefaultUserCell>();
};

class DaemonSession {
 public:
  std::string endpoint() const { return shared_->endpoint.get(); }
  // The VM answers at a new endpoint (a resume): every clone follows.
  void replace_endpoint(std::string endpoint) const { shared_->endpoint.replace(std::move(endpoint)); }
  const std::string& agent_token() const { return shared_->agent_token; }
  TimeSpan request_timeout() const { return shared_->request_timeout; }
  std::uint16_t port() const { return port_; }
  EgressPosture egress_posture() const { return egress_posture_; }
  const std::shared_ptr<DaemonTransport>& transport() const { return shared_->transport; }
  const std::shared_ptr<ProxyTokenCache>& proxy() const { return shared_->proxy; }
  const std::shared_ptr<Clock>& clock() const { return shared_->clock; }
  const std::shared_ptr<DefaultUserCell>& default_user() const { return shared_->default_user; }
  // Mints so far, or none for a direct session.
  std::optional<std::uint64_t> proxy_mint_count() const;

 private:
  friend class SessionBuilder;
  DaemonSession(std::shared_ptr<const SessionShared> shared, std::uint16_t port, EgressPosture posture)
      : shared_(std::move(shared)), port_(port), egress_posture_(posture) {}

  std::shared_ptr<const SessionShared> shared_;
  std::uint16_t port_ = 0;
  EgressPosture egress_posture_{};
};

class SessionBuilder {
 public:
  SessionBuilder(std::string endpoint_, std::string agent_token_)
      : endpoint(std::move(endpoint_)), agent_token(std::move(agent_token_)) {}

  std::string endpoint;
  std::string agent_token;
  TimeSpan request_timeout = kDefaultRequestTimeout;
  std::uint16_t port = kDefaultDaemonPort;
  EgressPosture egress_posture = EgressPosture::Unsealed;
  std::shared_ptr<DaemonTransport> transport;  // none: the adapters' transport

  // A session with a backend reaches the daemon through the endpoint proxy with minted tokens.
  SessionBuilder& with_backend(std::shared_ptr<SessionBackend> backend) {
    backend_ = std::move(backend);
    return *this;
  }
  SessionBuilder& with_clock(std::shared_ptr<Clock> clock) {
    clock_ = std::move(clock);
    return *this;
  }

  // Fills what is missing from `adapters`: the transport (whose failure ends the build) and the
  // clock. Sends nothing.
  Result<DaemonSession> build(Adapters& adapters) const;

 private:
  std::shared_ptr<SessionBackend> backend_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zz::session

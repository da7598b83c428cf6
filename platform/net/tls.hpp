// TLS client settings: which certificates are trusted. Protocol floor (TLS 1.2), peer
// verification, SNI and host-name checks are not optional and are applied at connect time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "platform/net/error.hpp"

namespace zz::net {

struct TlsConfig {
  bool system_trust = true;                 // the system's default trust store
  std::vector<std::string> extra_ca_files;  // PEM bundles trusted in addition (AWS_CA_BUNDLE)
};

// The trust a client verifies servers with. The loaded context is shared by every client with the
// same configuration (see tls_cache.hpp); one that was deferred is loaded when the first TLS
// connection needs it, so a client that only ever speaks plain HTTP never parses a CA store.
class TlsTrust {
 public:
  explicit TlsTrust(TlsConfig config) : config_(std::move(config)) {}
  TlsTrust(TlsConfig config, std::shared_ptr<boost::asio::ssl::context> loaded)
      : config_(std::move(config)), loaded_(std::move(loaded)) {}

  // Fails with kind Config when a CA file cannot be read or holds no certificate; a later call
  // tries again.
  NetResult<std::shared_ptr<boost::asio::ssl::context>> context() const;
  const TlsConfig& config() const { return config_; }

 private:
  TlsConfig config_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<boost::asio::ssl::context> loaded_;
};

using TlsContext = std::shared_ptr<const TlsTrust>;

// Prepares the TLS library's process-wide state without loading its configuration, ciphers or
// texts (those come with the first context). Its exit handler is then registered before the
// runtime's, which therefore runs first and lets no handler touch the library once its cleanup
// begins. Call it before the runtime is built; calling it again does nothing.
void load_tls_library();

// Loads the context now: fails with kind Config when a CA file cannot be read or holds no
// certificate.
NetResult<TlsContext> make_tls_context(const TlsConfig& config);

// The same trust, loaded by the first connection that needs it (which then fails as above).
TlsContext defer_tls_context(TlsConfig config);

// Builds a new context for `config`, bypassing the shared ones: what the cache calls.
NetResult<std::shared_ptr<boost::asio::ssl::context>> build_tls_context(const TlsConfig& config);

}  // namespace zz::net

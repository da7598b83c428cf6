// TLS client settings: which certificates are trusted. Protocol floor (TLS 1.2), peer
// verification, SNI and host-name checks are not optional and are applied at connect time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "platform/net/error.hpp"

namespace zz::net {

struct TlsConfig {
  bool system_trust = true;                 // the system's default trust store
  std::vector<std::string> extra_ca_files;  // PEM bundles trusted in addition (AWS_CA_BUNDLE)
};

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Initialises the TLS library now. Its exit handler is then registered before the runtime's, which
// therefore runs first and lets no handler touch the library once its cleanup begins. Call it
// before the runtime is built; calling it again does nothing.
void load_tls_library();

// Fails with kind Config when a CA file cannot be read or holds no certificate.
NetResult<TlsContext> make_tls_context(const TlsConfig& config);

}  // namespace zz::net

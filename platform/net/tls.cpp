#include "platform/net/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/codec/text.hpp"
#include "platform/net/tls_cache.hpp"
#include "platform/runtime/exit_quiesce.hpp"

namespace zz::net {
namespace ssl = boost::asio::ssl;

// The base alone: thread keys, locks and the exit handler. Configuration, algorithms and error
// texts cost about half a millisecond and two megabytes, paid by the first context instead.
void load_tls_library() { OPENSSL_init_crypto(0, nullptr); }

NetResult<std::shared_ptr<ssl::context>> build_tls_context(const TlsConfig& config) {
  // Loading the trust store can outlast the runtime's wait for running handlers at exit, and it runs
  // on callers' threads too; the library's cleanup must not free what it is reading.
  rt::LibraryCall call;
  if (!call.admitted()) return unexpected(net_error(NetErrorKind::Config, "the process is exiting: TLS is shut down"));
  if (OPENSSL_init_ssl(0, nullptr) != 1) return unexpected(net_error(NetErrorKind::Config, "the TLS library could not be initialised"));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return unexpected(net_error(NetErrorKind::Config, "could not set the TLS 1.2 minimum"));
  }
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (config.system_trust) {
    ctx->set_default_verify_paths(ec);
    if (ec) return unexpected(net_error(NetErrorKind::Config, codec::cat("could not load the system trust store: ", ec.message())));
  }
  for (const std::string& file : config.extra_ca_files) {
    ctx->load_verify_file(file, ec);
    if (ec) {
      return unexpected(net_error(NetErrorKind::Config,
                                  codec::cat("could not load the CA bundle ", codec::quote(file), ": ", ec.message())));
    }
  }
  return ctx;
}

NetResult<std::shared_ptr<ssl::context>> TlsTrust::context() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) loaded_ = ZZ_TRY(shared_tls_context(config_));
  return loaded_;
}

NetResult<TlsContext> make_tls_context(const TlsConfig& config) {
  std::shared_ptr<ssl::context> loaded = ZZ_TRY(shared_tls_context(config));
  return std::make_shared<const TlsTrust>(config, std::move(loaded));
}

TlsContext defer_tls_context(TlsConfig config) { return std::make_shared<const TlsTrust>(std::move(config)); }

}  // namespace zz::net

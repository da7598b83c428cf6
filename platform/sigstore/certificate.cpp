#include "platform/sigstore/certificate.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/codec/text.hpp"

namespace zz::sigstore {
namespace {

// Why the leaf does not chain to `authority` at `at`, or the issuing certificate.
Result<X509Ptr> chain_to(const TrustedAuthority& authority, X509* leaf, std::time_t at) {
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return unexpected(openssl_error("out of memory"));
  // The authority's last certificate is its root; the others are intermediates it vouches for.
  X509_STORE_add_cert(store.get(), authority.chain.back().get());
  for (std::size_t i = 0; i + 1 < authority.chain.size(); ++i) {
    X509_up_ref(authority.chain[i].get());
    sk_X509_push(untrusted.get(), authority.chain[i].get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
    return unexpected(openssl_error("could not set up certificate verification"));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, at);
  // The root's chain ends where the root says: its last certificate is the anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return unexpected(std::string(X509_verify_cert_error_string(err)));
  }
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  if (sk_X509_num(path) < 2) return unexpected(std::string("the signing certificate is itself a root"));
  return share(sk_X509_value(path, 1));
}

}  // namespace

Result<X509Ptr> verify_certificate_chain(const TrustedRoots& roots, X509* leaf, std::time_t at) {
  std::string reasons;
  for (const auto& authority : roots.certificate_authorities) {
    if (!authority.valid.contains(at)) continue;
    auto issuer = chain_to(authority, leaf, at);
    if (issuer) {
      // Without the extension every usage would be allowed: demand it.
      if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
        return unexpected(std::string("the signing certificate is not for code signing (no codeSigning extended key usage)"));
      return issuer;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += issuer.error();
  }
  if (reasons.empty())
    return unexpected(codec::cat("no certificate authority of the trusted root was valid at ", format_time(at)));
  return unexpected(codec::cat("the signing certificate does not chain to a trusted certificate authority at ",
                               format_time(at), ": ", reasons));
}

}  // namespace zz::sigstore

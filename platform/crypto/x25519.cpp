#include "platform/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <memory>

namespace zz::crypto {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
}  // namespace

std::optional<X25519Key> x25519_public_key(const X25519Key& secret) {
  // libcrypto clamps the scalar itself, exactly as RFC 7748 section 5 asks.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

}  // namespace zz::crypto

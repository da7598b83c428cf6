/*
 * Forwards to OPENSSL_cleanse, which keeps OpenSSL headers out of secret.hpp.
 */
#include "platform/crypto/secret.hpp"

#include <openssl/crypto.h>

namespace zz::crypto {

void cleanse(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace zz::crypto

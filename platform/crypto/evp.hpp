// OpenSSL's algorithm objects, fetched once per process, and owning handles of its contexts: what
// every digest and MAC of the project starts from.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace zz::crypto {

// Fetched on first use and kept for the life of the process; a library without the algorithm is a
// broken installation, so each panics rather than fails.
EVP_MD* sha256_algorithm();
EVP_MD* blake2s_256_algorithm();
EVP_MAC* hmac_algorithm();

struct FreeMdCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FreeMacCtx {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, FreeMdCtx>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, FreeMacCtx>;

// This thread's digest context, re-initialised by each use (a context costs allocations). Never
// hold a secret in it between uses.
EVP_MD_CTX* this_thread_digest_context();

}  // namespace zz::crypto

/*
 * Each ChaCha20Poly1305 object owns one libcrypto cipher context. set_key creates that context on
 * first use and loads the key into it. After that, each seal or open re-initialises the context
 * with only a nonce, then feeds it the associated data, the body and the tag. Because every
 * message on one object reuses the same context, seal and open on one object run one at a time.
 * The fetched cipher is shared by every object for the life of the process. Any libcrypto failure
 * other than a tag mismatch panics.
 */
#include "platform/crypto/chacha20_poly1305.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "platform/base/panic.hpp"

namespace zz::crypto {

namespace {

// The cipher is fetched on the first call, through a thread-safe static initialiser, and is never
// freed. A library without it panics.
EVP_CIPHER* chacha20_poly1305_algorithm() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!fetched) panic("OpenSSL has no ChaCha20-Poly1305");
    return fetched;
  }();
  return cipher;
}

// libcrypto counts lengths in int; messages here are far shorter, but the bound is checked.
int int_size(std::size_t n) {
  // Every length passed to EVP_CipherUpdate goes through here, so a 2^31-byte input panics instead
  // of wrapping to a negative int.
  if (n > static_cast<std::size_t>(INT_MAX)) panic("an AEAD input over INT_MAX bytes");
  return static_cast<int>(n);
}

}  // namespace

// Defined only in this file, so the header names no OpenSSL type.
struct ChaCha20Poly1305::Context {
  EVP_CIPHER_CTX* ctx;
};

// unique_ptr never calls its deleter on null, so c is always a real Context here.
void ChaCha20Poly1305::FreeContext::operator()(Context* c) const {
  EVP_CIPHER_CTX_free(c->ctx);  // wipes the key schedule
  delete c;
}

// Bytes 0 to 3 stay zero, and byte 4+i takes bits 8i to 8i+7 of the counter. For example, counter
// 0x0102 gives byte 4 = 0x02 and byte 5 = 0x01.
AeadNonce noise_nonce(std::uint64_t counter) {
  AeadNonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

ChaCha20Poly1305::ChaCha20Poly1305() = default;
ChaCha20Poly1305::ChaCha20Poly1305(const AeadKey& key) { set_key(key); }
// A moved-from object keeps a null ctx_, so seal and open panic on it until set_key is called.
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

void ChaCha20Poly1305::set_key(const AeadKey& key) {
  // A second call keeps the existing context and only replaces its key.
  if (!ctx_) {
    EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
    if (!raw) panic("OpenSSL could not make a cipher context");
    ctx_.reset(new Context{raw});
  }
  // The key is set once here; each message then sets only its nonce, which restarts the cipher
  // and the Poly1305 state without a new key schedule.
  if (EVP_CipherInit_ex2(ctx_->ctx, chacha20_poly1305_algorithm(), key.data(), nullptr, 1, nullptr) != 1) {
    panic("OpenSSL could not key ChaCha20-Poly1305");
  }
}

void ChaCha20Poly1305::seal(const AeadNonce& nonce, std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (!ctx_) panic("ChaCha20-Poly1305 used without a key");
  // The size is checked before libcrypto is touched, so a short buffer panics instead of being
  // written past its end.
  if (out.size() < plaintext.size() + kAeadTagSize) panic("ChaCha20-Poly1305 output too small");
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0;
  // Associated data is passed with a null output pointer, which is how libcrypto takes it as AAD.
  // Empty spans skip their update call, and the chain stops at the first failed step.
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
            (ad.empty() || EVP_CipherUpdate(c, nullptr, &len, ad.data(), int_size(ad.size())) == 1) &&
            (plaintext.empty() ||
             EVP_CipherUpdate(c, out.data(), &len, plaintext.data(), int_size(plaintext.size())) == 1) &&
            EVP_CipherFinal_ex(c, out.data() + plaintext.size(), &len) == 1;
  std::uint8_t* tag = out.data() + plaintext.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  // get_params runs only when every step succeeded. It copies the tag into the 16 bytes right
  // after the ciphertext.
  if (!ok || EVP_CIPHER_CTX_get_params(c, params) != 1) panic("OpenSSL failed to seal with ChaCha20-Poly1305");
}

bool ChaCha20Poly1305::open(const AeadNonce& nonce, std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  if (!ctx_) panic("ChaCha20-Poly1305 used without a key");
  // An input shorter than a tag cannot be authentic, so this returns false without calling
  // libcrypto or writing to out.
  if (ciphertext.size() < kAeadTagSize) return false;
  std::size_t body = ciphertext.size() - kAeadTagSize;
  if (out.size() < body) panic("ChaCha20-Poly1305 output too small");
  EVP_CIPHER_CTX* c = ctx_->ctx;
  // Taken before decrypting: `out` may be the ciphertext's own storage.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy_n(ciphertext.data() + body, kAeadTagSize, tag.begin());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                         OSSL_PARAM_construct_end()};
  int len = 0;
  // The expected tag has to be set before the final call, because that call is where libcrypto
  // compares it. A failure in these earlier steps is a library fault and panics, unlike a
  // mismatch.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), int_size(ad.size())) != 1) ||
      (body != 0 && EVP_CipherUpdate(c, out.data(), &len, ciphertext.data(), int_size(body)) != 1) ||
      EVP_CIPHER_CTX_set_params(c, params) != 1) {
    panic("OpenSSL failed to open with ChaCha20-Poly1305");
  }
  // Only this step reports a bad tag. By the time it does, the decrypted body is already in out.
  if (EVP_CipherFinal_ex(c, out.data() + body, &len) != 1) {
    ERR_clear_error();  // a forged tag is an answer, not an error for the next caller on this thread
    return false;
  }
  return true;
}

}  // namespace zz::crypto

// SHA-256 fed piece by piece, answered as 64 lowercase hex digits: the digest a manifest keeps.
#pragma once

#include <string>
#include <string_view>

#include "platform/codec/base64.hpp"
#include "platform/crypto/evp.hpp"

namespace zz::edges {

class Sha256Hex {
 public:
  Sha256Hex() : ctx_(EVP_MD_CTX_new()) { restart(); }
  // False when the digest could not be set up (out of memory).
  bool ok() const { return ok_; }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // The digest of everything fed since the last call; the hasher starts over.
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    restart();
    return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  void restart() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), crypto::sha256_algorithm(), nullptr) == 1; }

  crypto::MdContext ctx_;
  bool ok_ = false;
};

}  // namespace zz::edges

#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

Result<TrustMaterial> load_trusted_root(std::string_view) { return unexpected(std::string("not implemented")); }

std::string_view embedded_public_good_root() { return {}; }

Result<VerifiedBundle> verify_bundle(const TrustMaterial&, std::string_view, std::span<const unsigned char>,
                                     const Policy&) {
  return unexpected(std::string("not implemented"));
}

}  // namespace zz::sigstore

// The signing certificate's one embedded signed certificate timestamp (RFC 6962), from a
// certificate-transparency log of the trusted root.
#pragma once

#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {

Result<void> verify_embedded_sct(const TrustedRoots& roots, X509* leaf, X509* issuer);

}  // namespace zz::sigstore

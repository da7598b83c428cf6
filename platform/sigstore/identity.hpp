// Who the signing certificate was issued to: its one subject alternative name (a URI) and the OIDC
// issuer Fulcio recorded in its extension.
#pragma once

#include <string>

#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

struct CertificateIdentity {
  std::string identity;
  std::string issuer;
};

// Reads both; refuses a certificate whose SAN is not exactly one URI, or whose issuer is missing,
// or whose two issuer extensions (1.3.6.1.4.1.57264.1.8 and the legacy .1.1) disagree.
Result<CertificateIdentity> certificate_identity(X509* leaf);

// Both equal the policy's, as exact texts.
Result<void> check_identity(X509* leaf, const Policy& policy);

}  // namespace zz::sigstore

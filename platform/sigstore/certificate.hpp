// The signing certificate's chain to a Fulcio certificate authority of the trusted root.
#pragma once

#include <ctime>
#include <string>

#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {

// The leaf chains to an authority of the root that was valid at `at`, every certificate of the path
// valid at `at` as well, and it may sign code (the codeSigning extended key usage). Answers the
// certificate that issued the leaf.
Result<X509Ptr> verify_certificate_chain(const TrustedRoots& roots, X509* leaf, std::time_t at);

}  // namespace zz::sigstore

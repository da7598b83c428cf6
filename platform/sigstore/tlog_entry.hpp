// A transparency-log (Rekor) entry: its signed inclusion promise and what its body records.
#pragma once

#include "platform/sigstore/bundle.hpp"
#include "platform/sigstore/ossl.hpp"
#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {

// The log's signature over the canonical JSON of body, integratedTime, logID (hex) and logIndex.
Result<void> verify_inclusion_promise(const TrustedLog& log, const TlogEntry& entry);

// The body is of a kind and version this verifier reads (intoto 0.0.2, dsse 0.0.1 and 0.0.2,
// hashedrekord 0.0.1 and 0.0.2), fits the bundle's content, and records the bundle's signature,
// signing certificate and payload (or message digest).
Result<void> check_entry_body(const TlogEntry& entry, const Bundle& bundle, X509* leaf);

}  // namespace zz::sigstore

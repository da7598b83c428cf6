// The signed content: a DSSE envelope carrying an in-toto statement about the artifact, or a
// signature over the artifact itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/sigstore/bundle.hpp"
#include "platform/sigstore/ossl.hpp"

namespace zz::sigstore {

// DSSE's pre-authentication encoding: "DSSEv1 {len(type)} {type} {len(payload)} {payload}".
std::string pae(std::string_view payload_type, std::string_view payload);

// The envelope's signature over PAE verifies with the leaf key.
Result<void> verify_dsse_signature(EVP_PKEY* leaf_key, const Bundle& bundle);

// The payload is an in-toto statement with a subject whose SHA-256 or SHA-512 is the artifact's.
Result<void> bind_statement_to_artifact(const Bundle& bundle, std::span<const unsigned char> artifact);

// The message digest is the artifact's, and the signature over the artifact verifies with the leaf key.
Result<void> verify_message_signature(EVP_PKEY* leaf_key, const Bundle& bundle, std::span<const unsigned char> artifact);

}  // namespace zz::sigstore

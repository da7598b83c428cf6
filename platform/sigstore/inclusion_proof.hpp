// A log entry's inclusion proof (RFC 6962 Merkle audit path) and the signed checkpoint it ends at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sigstore/bundle.hpp"
#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {

// The root hash the audit path gives for a leaf at `index` of a tree of `size`; nullopt when the
// path's length does not fit the index and size.
std::optional<std::string> merkle_root_from_proof(std::string_view leaf_hash, std::int64_t index, std::int64_t size,
                                                  const std::vector<std::string>& path);

// The body hashes (as a leaf) to the proof's root hash, and the checkpoint is a note signed by the
// log's key for that root hash and tree size.
Result<void> verify_inclusion_proof(const TrustedLog& log, const TlogEntry& entry);

}  // namespace zz::sigstore

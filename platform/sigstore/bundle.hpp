// A Sigstore bundle read into the parts the checks need, with its bytes decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sigstore/verify.hpp"

namespace zz::sigstore {

enum class BundleVersion { v0_1, v0_2, v0_3 };

struct InclusionProof {
  std::int64_t log_index = 0;  // the entry's index in the proof's own tree (a log shard)
  std::string root_hash;
  std::int64_t tree_size = 0;
  std::vector<std::string> hashes;
  std::string checkpoint;  // the signed note, as text
};

struct TlogEntry {
  std::int64_t log_index = 0;
  std::string log_id;  // raw bytes
  std::string kind;
  std::string version;
  std::optional<std::int64_t> integrated_time;  // absent (or 0, as protobuf JSON writes none)
  std::optional<std::string> signed_entry_timestamp;
  std::optional<InclusionProof> inclusion_proof;
  std::string body;         // the canonicalized body's bytes
  std::string body_base64;  // the same as the bundle gives it: the inclusion promise signs this text
};

struct Bundle {
  BundleVersion version = BundleVersion::v0_3;
  // The leaf from `certificate` (0.3) or the first of `x509CertificateChain` (0.1, 0.2); absent when
  // the bundle carries a public key instead, or a chain where its version wants the other form.
  std::optional<std::string> leaf_der;
  bool has_certificate_field = false;
  bool has_chain_field = false;
  std::vector<TlogEntry> tlog_entries;
  std::vector<std::string> rfc3161_timestamps;  // DER TimeStampResp each

  ContentKind kind = ContentKind::dsse;
  std::string signature;  // the DSSE signature or the message signature
  // DSSE
  std::string payload_type;
  std::string payload;
  // message signature
  std::string digest_algorithm;  // "SHA2_256", ...
  std::string digest;
};

// Reads the JSON; the refusal says what is missing or malformed, without the bundle prefix.
Result<Bundle> parse_bundle(std::string_view bundle_json);

}  // namespace zz::sigstore

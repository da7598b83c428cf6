/*
 * Reads a Sigstore bundle's JSON into a Bundle, decoding base64 members to bytes. parse_bundle
 * settles the version from mediaType first, because the verification material is read differently
 * per version, then reads that material with its log entries and timestamps, then exactly one of
 * the two signed-content forms. Each helper fills fields of the one Bundle passed down, and
 * refusals name the JSON path of the offending member, such as
 * verificationMaterial.tlogEntries[1].
 */
#include "platform/sigstore/bundle.hpp"

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/json_fields.hpp"

namespace zz::sigstore {
namespace {

// The comparison is exact: version 0.3 has two accepted spellings, and any other text, even one
// differing only by an added parameter, is refused with the type quoted.
Result<BundleVersion> version_of(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return BundleVersion::v0_1;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return BundleVersion::v0_2;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3" ||
      media_type == "application/vnd.dev.sigstore.bundle.v0.3+json")
    return BundleVersion::v0_3;
  return unexpected(codec::cat("unsupported bundle media type ", codec::quote(media_type)));
}

Result<InclusionProof> parse_inclusion_proof(const Json& j, std::string_view path) {
  InclusionProof proof;
  proof.log_index = ZZ_TRY(int64_member(j, path, "logIndex"));
  proof.root_hash = ZZ_TRY(base64_member(j, path, "rootHash"));
  proof.tree_size = ZZ_TRY(int64_member(j, path, "treeSize"));
  const Json* hashes = ZZ_TRY(array_member(j, path, "hashes"));
  std::string hashes_path = member_path(path, "hashes");
  for (const Json& h : *hashes) {
    // A non-string element and a string that fails to decode end the parse with the same message,
    // so one bad hash refuses the whole proof.
    auto bytes = h.is_string() ? codec::base64_decode(h.get<std::string>()) : std::nullopt;
    if (!bytes) return unexpected(codec::cat(hashes_path, " must hold base64 strings"));
    proof.hashes.push_back(std::move(*bytes));
  }
  // The checkpoint is an object whose envelope member holds the signed note as text; only that
  // text is kept.
  const Json* checkpoint = ZZ_TRY(object_member(j, path, "checkpoint"));
  proof.checkpoint = ZZ_TRY(string_member(*checkpoint, member_path(path, "checkpoint"), "envelope"));
  return proof;
}

Result<TlogEntry> parse_tlog_entry(const Json& j, std::string_view path) {
  TlogEntry entry;
  entry.log_index = ZZ_TRY(int64_member(j, path, "logIndex"));
  entry.log_id = ZZ_TRY(log_id_member(j, path));
  const Json* kind_version = ZZ_TRY(object_member(j, path, "kindVersion"));
  std::string kv_path = member_path(path, "kindVersion");
  entry.kind = ZZ_TRY(string_member(*kind_version, kv_path, "kind"));
  entry.version = ZZ_TRY(string_member(*kind_version, kv_path, "version"));
  // integratedTime is optional, but when present it must be an integer; a value of 0 leaves
  // integrated_time empty, the same as absent.
  if (has_member(j, "integratedTime")) {
    std::int64_t t = ZZ_TRY(int64_member(j, path, "integratedTime"));
    if (t != 0) entry.integrated_time = t;
  }
  // The inclusion promise and the inclusion proof are each optional, but once present their inner
  // members are required.
  if (has_member(j, "inclusionPromise")) {
    const Json* promise = ZZ_TRY(object_member(j, path, "inclusionPromise"));
    entry.signed_entry_timestamp =
        ZZ_TRY(base64_member(*promise, member_path(path, "inclusionPromise"), "signedEntryTimestamp"));
  }
  if (has_member(j, "inclusionProof")) {
    const Json* proof = ZZ_TRY(object_member(j, path, "inclusionProof"));
    entry.inclusion_proof = ZZ_TRY(parse_inclusion_proof(*proof, member_path(path, "inclusionProof")));
  }
  // canonicalizedBody is read twice: as the text the bundle gives, which the inclusion promise
  // signs, and decoded to bytes.
  entry.body_base64 = ZZ_TRY(string_member(j, path, "canonicalizedBody"));
  entry.body = ZZ_TRY(base64_member(j, path, "canonicalizedBody"));
  return entry;
}

// bundle.version must already be set: it picks which of certificate and x509CertificateChain
// supplies leaf_der.
Result<void> parse_verification_material(const Json& material, Bundle& bundle) {
  constexpr std::string_view path = "verificationMaterial";
  if (has_member(material, "certificate")) {
    // The presence flags are set whatever the version; the field the version does not use is still
    // fully decoded but leaves leaf_der untouched, so a 0.2 bundle with only certificate ends with
    // the flag set and no leaf.
    bundle.has_certificate_field = true;
    const Json* cert = ZZ_TRY(object_member(material, path, "certificate"));
    std::string der = ZZ_TRY(base64_member(*cert, "verificationMaterial.certificate", "rawBytes"));
    if (bundle.version == BundleVersion::v0_3) bundle.leaf_der = std::move(der);
  }
  if (has_member(material, "x509CertificateChain")) {
    bundle.has_chain_field = true;
    const Json* chain = ZZ_TRY(object_member(material, path, "x509CertificateChain"));
    std::string chain_path = "verificationMaterial.x509CertificateChain";
    const Json* certs = ZZ_TRY(array_member(*chain, chain_path, "certificates"));
    std::string certs_path = member_path(chain_path, "certificates");
    std::vector<std::string> ders;
    // Every certificate must decode even though only the first is kept; an empty certificates
    // array leaves leaf_der unset.
    for (const Json& c : *certs) ders.push_back(ZZ_TRY(base64_member(c, certs_path, "rawBytes")));
    // Later certificates are the CA's, which the trusted root supplies; only the leaf is used.
    if (bundle.version != BundleVersion::v0_3 && !ders.empty()) bundle.leaf_der = std::move(ders.front());
  }
  if (has_member(material, "tlogEntries")) {
    const Json* entries = ZZ_TRY(array_member(material, path, "tlogEntries"));
    // Entries are appended in order, so tlog_entries keeps the bundle's order; the index goes into
    // the path, as in verificationMaterial.tlogEntries[0].
    for (std::size_t i = 0; i < entries->size(); ++i) {
      std::string entry_path = codec::cat(path, ".tlogEntries[", static_cast<std::uint64_t>(i), "]");
      bundle.tlog_entries.push_back(ZZ_TRY(parse_tlog_entry((*entries)[i], entry_path)));
    }
  }
  if (has_member(material, "timestampVerificationData")) {
    const Json* data = ZZ_TRY(object_member(material, path, "timestampVerificationData"));
    std::string data_path = "verificationMaterial.timestampVerificationData";
    if (has_member(*data, "rfc3161Timestamps")) {
      const Json* stamps = ZZ_TRY(array_member(*data, data_path, "rfc3161Timestamps"));
      std::string stamps_path = member_path(data_path, "rfc3161Timestamps");
      for (const Json& s : *stamps) bundle.rfc3161_timestamps.push_back(ZZ_TRY(base64_member(s, stamps_path, "signedTimestamp")));
    }
  }
  return {};
}

// Keeps the payload decoded and its type as given, and marks the content as DSSE.
Result<void> parse_dsse(const Json& envelope, Bundle& bundle) {
  constexpr std::string_view path = "dsseEnvelope";
  bundle.kind = ContentKind::dsse;
  bundle.payload = ZZ_TRY(base64_member(envelope, path, "payload"));
  bundle.payload_type = ZZ_TRY(string_member(envelope, path, "payloadType"));
  const Json* signatures = ZZ_TRY(array_member(envelope, path, "signatures"));
  // Zero and several signatures are refused alike; with two, the message ends in found 2.
  if (signatures->size() != 1)
    return unexpected(codec::cat("DSSE envelope must contain exactly one signature, found ",
                                 static_cast<std::uint64_t>(signatures->size())));
  bundle.signature = ZZ_TRY(base64_member(signatures->front(), "dsseEnvelope.signatures[0]", "sig"));
  return {};
}

// The algorithm name is kept as text; which names are accepted is decided when the digest is
// checked against the artifact.
Result<void> parse_message_signature(const Json& message, Bundle& bundle) {
  constexpr std::string_view path = "messageSignature";
  bundle.kind = ContentKind::message_signature;
  const Json* digest = ZZ_TRY(object_member(message, path, "messageDigest"));
  bundle.digest_algorithm = ZZ_TRY(string_member(*digest, "messageSignature.messageDigest", "algorithm"));
  bundle.digest = ZZ_TRY(base64_member(*digest, "messageSignature.messageDigest", "digest"));
  bundle.signature = ZZ_TRY(base64_member(message, path, "signature"));
  return {};
}

}  // namespace

// The version is read before the verification material, which depends on it, and the material
// before the signed content.
Result<Bundle> parse_bundle(std::string_view bundle_json) {
  Json doc = ZZ_TRY(parse_json(bundle_json, "the bundle"));
  if (!doc.is_object()) return unexpected(std::string("the bundle is not a JSON object"));
  Bundle bundle;
  std::string media_type = ZZ_TRY(string_member(doc, "", "mediaType"));
  bundle.version = ZZ_TRY(version_of(media_type));
  const Json* material = ZZ_TRY(object_member(doc, "", "verificationMaterial"));
  ZZ_CHECK(parse_verification_material(*material, bundle));
  bool dsse = has_member(doc, "dsseEnvelope");
  bool message = has_member(doc, "messageSignature");
  // A bundle carrying both content forms, or neither, is refused before either is read.
  if (dsse == message) return unexpected(std::string("the bundle must carry either dsseEnvelope or messageSignature"));
  if (dsse) {
    const Json* envelope = ZZ_TRY(object_member(doc, "", "dsseEnvelope"));
    ZZ_CHECK(parse_dsse(*envelope, bundle));
  } else {
    const Json* signature = ZZ_TRY(object_member(doc, "", "messageSignature"));
    ZZ_CHECK(parse_message_signature(*signature, bundle));
  }
  return bundle;
}

}  // namespace zz::sigstore

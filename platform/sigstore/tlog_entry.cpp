/*
 * Checks a transparency-log entry against the bundle it came with. check_entry_body picks a
 * checker by the entry's kind and version and requires the bundle's content kind to fit. It then
 * parses the body, confirms the body's own kind and apiVersion, and hands its spec to the checker.
 * Each checker compares the recorded payload or digest hash, the single signature and the
 * certificate with the bundle and the leaf. verify_inclusion_promise separately verifies the log's
 * signed entry timestamp over a canonical JSON of the entry's fields.
 */
#include "platform/sigstore/tlog_entry.hpp"

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/json_fields.hpp"
#include "platform/sigstore/signature.hpp"

namespace zz::sigstore {
namespace {

Result<void> expect(bool ok, std::string_view what) {
  // Turns a false comparison into "the log entry records {what} other than the bundle's".
  if (!ok) return unexpected(codec::cat("the log entry records ", what, " other than the bundle's"));
  return {};
}

// A certificate given as base64 of its PEM text (the Rekor v1 bodies) is the leaf.
Result<bool> pem_is_leaf(const Json& parent, std::string_view path, std::string_view name, X509* leaf) {
  std::string pem = ZZ_TRY(base64_member(parent, path, name));
  X509Ptr cert = parse_certificate_pem(pem);
  if (!cert) return unexpected(codec::cat(member_path(path, name), " is not a PEM certificate"));
  // X509_cmp returns 0 only when the two certificates compare equal.
  return X509_cmp(cert.get(), leaf) == 0;
}

// A Rekor v2 verifier ({keyDetails, x509Certificate: {rawBytes}}) names the leaf.
Result<bool> verifier_is_leaf(const Json& verifier, std::string_view path, X509* leaf) {
  const Json* cert = ZZ_TRY(object_member(verifier, path, "x509Certificate"));
  std::string der = ZZ_TRY(base64_member(*cert, member_path(path, "x509Certificate"), "rawBytes"));
  // A byte-for-byte comparison of the two DER encodings.
  return der == certificate_der(leaf);
}

// How a body records a SHA-256: Rekor v1 as {"algorithm": "sha256", "value": hex}, Rekor v2 as
// {"algorithm": "SHA2_256", "digest": base64}.
enum class Recorded { v1_hex, v2_base64 };

// The digest recorded at `parent`.`name` equals `digest`.
Result<bool> recorded_sha256_is(const Json& parent, std::string_view path, std::string_view name, Recorded form,
                                std::string_view digest) {
  const Json* hash = ZZ_TRY(object_member(parent, path, name));
  std::string hpath = member_path(path, name);
  std::string algorithm = ZZ_TRY(string_member(*hash, hpath, "algorithm"));
  // The algorithm name must match the form: "sha256" for v1_hex, "SHA2_256" for v2_base64. Any
  // other name is an error rather than a mismatch.
  if (algorithm != (form == Recorded::v1_hex ? "sha256" : "SHA2_256"))
    return unexpected(codec::cat("unsupported hash algorithm ", algorithm, " in ", hpath));
  // The v2 digest is decoded from base64 and compared as raw bytes.
  if (form == Recorded::v2_base64) return ZZ_TRY(base64_member(*hash, hpath, "digest")) == digest;
  // The v1 value is compared as text against the hex encoding of `digest`.
  return ZZ_TRY(string_member(*hash, hpath, "value")) == codec::hex_encode(digest);
}

Result<const Json*> single(const Json& parent, std::string_view path, std::string_view name) {
  const Json* list = ZZ_TRY(array_member(parent, path, name));
  // Zero or several signatures are refused, so there is exactly one signature to compare with the
  // bundle's.
  if (list->size() != 1)
    return unexpected(codec::cat(member_path(path, name), " must hold exactly one signature, found ",
                                 static_cast<std::uint64_t>(list->size())));
  return &list->front();
}

Result<void> check_intoto_002(const Json& spec, const Bundle& b, X509* leaf) {
  const Json* content = ZZ_TRY(object_member(spec, "spec", "content"));
  const Json* envelope = ZZ_TRY(object_member(*content, "spec.content", "envelope"));
  std::string env_path = "spec.content.envelope";
  std::string payload_type = ZZ_TRY(string_member(*envelope, env_path, "payloadType"));
  ZZ_CHECK(expect(payload_type == b.payload_type, "a payload type"));
  const Json* sig = ZZ_TRY(single(*envelope, env_path, "signatures"));
  std::string sig_path = env_path + ".signatures[0]";
  // The signature is base64 twice over here.
  std::string sig_text = ZZ_TRY(base64_member(*sig, sig_path, "sig"));
  // The second decode. A failure here is reported as a signature mismatch, not as a parse error.
  auto sig_bytes = codec::base64_decode(sig_text);
  ZZ_CHECK(expect(sig_bytes && *sig_bytes == b.signature, "a signature"));
  ZZ_CHECK(expect(ZZ_TRY(pem_is_leaf(*sig, sig_path, "publicKey", leaf)), "a certificate"));
  // The recorded hash is over the payload, so the bundle's payload is hashed here for the
  // comparison.
  bool recorded = ZZ_TRY(recorded_sha256_is(*content, "spec.content", "payloadHash", Recorded::v1_hex, sha256(b.payload)));
  ZZ_CHECK(expect(recorded, "a payload"));
  return {};
}

Result<void> check_dsse_001(const Json& spec, const Bundle& b, X509* leaf) {
  // As with intoto, the body records the payload's SHA-256.
  bool recorded = ZZ_TRY(recorded_sha256_is(spec, "spec", "payloadHash", Recorded::v1_hex, sha256(b.payload)));
  ZZ_CHECK(expect(recorded, "a payload"));
  const Json* sig = ZZ_TRY(single(spec, "spec", "signatures"));
  // Decoded once here, unlike intoto's doubly encoded signature.
  std::string signature = ZZ_TRY(base64_member(*sig, "spec.signatures[0]", "signature"));
  ZZ_CHECK(expect(signature == b.signature, "a signature"));
  // In dsse 0.0.1 the certificate sits under the signature's "verifier" member as base64 PEM.
  ZZ_CHECK(expect(ZZ_TRY(pem_is_leaf(*sig, "spec.signatures[0]", "verifier", leaf)), "a certificate"));
  return {};
}

Result<void> check_dsse_002(const Json& spec, const Bundle& b, X509* leaf) {
  // Rekor v2 bodies wrap their spec in one more object.
  const Json* v2 = ZZ_TRY(object_member(spec, "spec", "dsseV002"));
  std::string path = "spec.dsseV002";
  bool recorded = ZZ_TRY(recorded_sha256_is(*v2, path, "payloadHash", Recorded::v2_base64, sha256(b.payload)));
  ZZ_CHECK(expect(recorded, "a payload"));
  const Json* sig = ZZ_TRY(single(*v2, path, "signatures"));
  std::string sig_path = path + ".signatures[0]";
  // The v2 signature bytes sit in "content", compared raw with the bundle's.
  std::string content = ZZ_TRY(base64_member(*sig, sig_path, "content"));
  ZZ_CHECK(expect(content == b.signature, "a signature"));
  const Json* verifier = ZZ_TRY(object_member(*sig, sig_path, "verifier"));
  ZZ_CHECK(expect(ZZ_TRY(verifier_is_leaf(*verifier, sig_path + ".verifier", leaf)), "a certificate"));
  return {};
}

Result<void> check_hashedrekord_001(const Json& spec, const Bundle& b, X509* leaf) {
  // These bodies record only SHA-256, so a bundle digest made with any other algorithm is refused
  // up front.
  if (b.digest_algorithm != "SHA2_256")
    return unexpected(codec::cat("a hashedrekord 0.0.1 entry cannot record a ", b.digest_algorithm, " digest"));
  const Json* data = ZZ_TRY(object_member(spec, "spec", "data"));
  // The recorded hash is the bundle's message digest itself, not a hash of it.
  bool recorded = ZZ_TRY(recorded_sha256_is(*data, "spec.data", "hash", Recorded::v1_hex, b.digest));
  ZZ_CHECK(expect(recorded, "a message digest"));
  const Json* sig = ZZ_TRY(object_member(spec, "spec", "signature"));
  std::string content = ZZ_TRY(base64_member(*sig, "spec.signature", "content"));
  ZZ_CHECK(expect(content == b.signature, "a signature"));
  const Json* key = ZZ_TRY(object_member(*sig, "spec.signature", "publicKey"));
  // The certificate is nested one level deeper here, under signature.publicKey.content.
  ZZ_CHECK(expect(ZZ_TRY(pem_is_leaf(*key, "spec.signature.publicKey", "content", leaf)), "a certificate"));
  return {};
}

Result<void> check_hashedrekord_002(const Json& spec, const Bundle& b, X509* leaf) {
  if (b.digest_algorithm != "SHA2_256")
    return unexpected(codec::cat("a hashedrekord 0.0.2 entry cannot record a ", b.digest_algorithm, " digest"));
  const Json* v2 = ZZ_TRY(object_member(spec, "spec", "hashedRekordV002"));
  std::string path = "spec.hashedRekordV002";
  // Same digest rule as 0.0.1, but recorded as base64 under "data".
  bool recorded = ZZ_TRY(recorded_sha256_is(*v2, path, "data", Recorded::v2_base64, b.digest));
  ZZ_CHECK(expect(recorded, "a message digest"));
  const Json* sig = ZZ_TRY(object_member(*v2, path, "signature"));
  std::string content = ZZ_TRY(base64_member(*sig, path + ".signature", "content"));
  ZZ_CHECK(expect(content == b.signature, "a signature"));
  const Json* verifier = ZZ_TRY(object_member(*sig, path + ".signature", "verifier"));
  // v2 names the certificate by DER bytes rather than PEM text.
  ZZ_CHECK(expect(ZZ_TRY(verifier_is_leaf(*verifier, path + ".signature.verifier", leaf)), "a certificate"));
  return {};
}

}  // namespace

Result<void> verify_inclusion_promise(const TrustedLog& log, const TlogEntry& entry) {
  // The integrated time is part of the signed text, so a promise cannot be checked without it.
  if (!entry.integrated_time) return unexpected(std::string("an inclusion promise without an integrated time"));
  // Canonical JSON: members sorted, no whitespace; nlohmann's default object keeps them sorted.
  Json promised = {{"body", entry.body_base64},
                   {"integratedTime", *entry.integrated_time},
                   {"logID", codec::hex_encode(entry.log_id)},
                   {"logIndex", entry.log_index}};
  // The body keeps the bundle's base64 text and the log ID goes in as hex. dump() with no indent
  // adds no whitespace. signed_entry_timestamp is dereferenced without a check, so the entry must
  // carry one.
  if (!verify_signature(log.key.get(), promised.dump(), *entry.signed_entry_timestamp))
    return unexpected(codec::cat("the log entry's inclusion promise (SET) by ", log.base_url, " does not verify"));
  return {};
}

Result<void> check_entry_body(const TlogEntry& entry, const Bundle& bundle, X509* leaf) {
  // Example: kind "dsse" and version "0.0.1" give "dsse 0.0.1".
  std::string kind = codec::cat(entry.kind, " ", entry.version);
  using Check = Result<void> (*)(const Json&, const Bundle&, X509*);
  Check check = nullptr;
  bool for_dsse = true;
  if (kind == "intoto 0.0.2") check = check_intoto_002;
  else if (kind == "dsse 0.0.1") check = check_dsse_001;
  else if (kind == "dsse 0.0.2") check = check_dsse_002;
  else if (kind == "hashedrekord 0.0.1") check = check_hashedrekord_001, for_dsse = false;
  else if (kind == "hashedrekord 0.0.2") check = check_hashedrekord_002, for_dsse = false;
  else return unexpected(codec::cat("unsupported log entry kind ", kind));
  // hashedrekord kinds pair only with message signatures, and the other kinds only with DSSE
  // envelopes.
  if (for_dsse != (bundle.kind == ContentKind::dsse))
    return unexpected(codec::cat("a ", kind, " log entry cannot record ",
                                 bundle.kind == ContentKind::dsse ? "a DSSE envelope" : "a message signature"));
  auto body = parse_json(entry.body, "the log entry's body");
  if (!body) return unexpected(std::move(body).error());
  std::string body_kind = ZZ_TRY(string_member(*body, "", "kind"));
  std::string body_version = ZZ_TRY(string_member(*body, "", "apiVersion"));
  // The body must declare the same kind and version the entry was dispatched on, so its spec is
  // read by the matching checker.
  if (body_kind != entry.kind || body_version != entry.version)
    return unexpected(codec::cat("the log entry's body is ", body_kind, " ", body_version, ", not ", kind));
  const Json* spec = ZZ_TRY(object_member(*body, "", "spec"));
  // Only the spec object is passed on, and each checker builds its error paths from "spec".
  return check(*spec, bundle, leaf);
}

}  // namespace zz::sigstore

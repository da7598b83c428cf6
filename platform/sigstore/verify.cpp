/*
 * Carries out verify_bundle's checks in a fixed order over one parsed bundle. It picks the leaf
 * certificate by bundle version and finds the trusted log of the single log entry. It gathers the
 * proven signing times, verifies the chain at each of them, then checks the embedded SCT. After
 * that come the log entry, the signature over the DSSE envelope or the artifact, and finally the
 * identity policy. The times feed the chain check, and the issuer found by the chain check feeds
 * the SCT check, so these steps cannot be reordered. The first failing step's text is returned
 * unchanged; only a parse failure gets a prefix.
 */
#include "platform/sigstore/verify.hpp"

#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/sigstore/bundle.hpp"
#include "platform/sigstore/certificate.hpp"
#include "platform/sigstore/content.hpp"
#include "platform/sigstore/identity.hpp"
#include "platform/sigstore/inclusion_proof.hpp"
#include "platform/sigstore/sct.hpp"
#include "platform/sigstore/signature.hpp"
#include "platform/sigstore/timestamp.hpp"
#include "platform/sigstore/tlog_entry.hpp"
#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {
namespace {

// Used only in error texts. "?" is reached only for a value outside the three enumerators.
std::string_view version_name(BundleVersion v) {
  switch (v) {
    case BundleVersion::v0_1: return "0.1";
    case BundleVersion::v0_2: return "0.2";
    case BundleVersion::v0_3: return "0.3";
  }
  return "?";
}

// Version 0.3 carries the leaf alone in `certificate`; the earlier ones a chain that starts with it.
Result<X509Ptr> signing_certificate(const Bundle& b) {
  // A field set in the wrong place is refused even when leaf_der is present. For example, a 0.2
  // bundle with has_certificate_field set fails with "...carries its signing certificate in
  // x509CertificateChain only".
  std::string_view wanted = b.version == BundleVersion::v0_3 ? "certificate" : "x509CertificateChain";
  bool misplaced = b.version == BundleVersion::v0_3 ? b.has_chain_field : b.has_certificate_field;
  if (misplaced)
    return unexpected(codec::cat("a version ", version_name(b.version), " bundle carries its signing certificate in ",
                                 wanted, " only"));
  if (!b.leaf_der) return unexpected(std::string("the bundle carries no signing certificate"));
  X509Ptr leaf = parse_certificate_der(*b.leaf_der);
  if (!leaf) return unexpected(std::string("the bundle's signing certificate is not a DER certificate"));
  return leaf;
}

// The times at which the signature is proven to have existed: each RFC 3161 timestamp, and the log
// entry's integrated time when its inclusion promise vouches for it.
Result<std::vector<std::time_t>> signing_times(const TrustedRoots& roots, const TrustedLog& log, const TlogEntry& entry,
                                               const Bundle& b) {
  // The timestamps are verified first, so a bad RFC 3161 timestamp refuses the bundle even when
  // its inclusion promise is good.
  std::vector<std::time_t> times = ZZ_TRY(verify_timestamps(roots, b.rfc3161_timestamps, b.signature));
  if (entry.signed_entry_timestamp) {
    // The integrated time is added only after the log's signature over the entry has been
    // verified.
    ZZ_CHECK(verify_inclusion_promise(log, entry));
    times.push_back(*entry.integrated_time);
  }
  // Two different texts, depending on whether the entry had an integrated time that was left
  // unproven.
  if (times.empty()) {
    if (entry.integrated_time)
      return unexpected(std::string(
          "the log entry's integrated time carries no inclusion promise, and the bundle no RFC 3161 timestamp"));
    return unexpected(std::string("the log entry has no integrated time, so the bundle needs an RFC 3161 timestamp"));
  }
  // Every proven time must fall inside the log key's window, not just one. A timestamp before
  // validFor.start is therefore refused even if the integrated time is inside the window.
  for (std::time_t t : times)
    if (!log.valid.contains(t))
      return unexpected(codec::cat("the transparency log ", log.base_url, " was not valid at ", format_time(t)));
  return times;
}

Result<const TrustedLog*> entry_log(const TrustedRoots& roots, const Bundle& b) {
  // Zero entries and two or more entries are both refused, so front() in verify_bundle always has
  // an entry.
  if (b.tlog_entries.size() != 1)
    return unexpected(codec::cat("the bundle must carry exactly one transparency-log entry, found ",
                                 static_cast<std::uint64_t>(b.tlog_entries.size())));
  const TlogEntry& entry = b.tlog_entries.front();
  const TrustedLog* log = roots.find_tlog(entry.log_id);
  if (log == nullptr)
    return unexpected(codec::cat("the log entry's log ", codec::base64_encode(entry.log_id),
                                 " is not a transparency log of the trusted root"));
  // Only SHA2_256 logs are accepted; any other algorithm named in the trusted root is refused.
  if (log->hash_algorithm != "SHA2_256")
    return unexpected(codec::cat("unsupported log hash algorithm ", log->hash_algorithm));
  // The log's key must match the key details that the trusted root declares for it.
  ZZ_CHECK(check_key_details(log->key.get(), log->key_details));
  return log;
}

Result<void> verify_log_entry(const TrustedLog& log, const TlogEntry& entry, const Bundle& b, X509* leaf) {
  // Version 0.1 requires an inclusion promise, and later versions require an inclusion proof. An
  // optional proof on a 0.1 entry is still verified when present.
  if (b.version == BundleVersion::v0_1 && !entry.signed_entry_timestamp)
    return unexpected(std::string("a version 0.1 bundle's log entry needs an inclusion promise"));
  if (b.version != BundleVersion::v0_1 && !entry.inclusion_proof)
    return unexpected(codec::cat("a version ", version_name(b.version), " bundle's log entry needs an inclusion proof"));
  if (entry.inclusion_proof) ZZ_CHECK(verify_inclusion_proof(log, entry));
  // The body is checked last, against the bundle's signature, the leaf certificate and the
  // content.
  return check_entry_body(entry, b, leaf);
}

}  // namespace

Result<VerifiedBundle> verify_bundle(const TrustMaterial& trust, std::string_view bundle_json,
                                     std::span<const unsigned char> artifact, const Policy& policy) {
  ErrorQueueGuard clear_errors;
  // A default TrustMaterial has null roots, and it is refused before the bundle is read.
  if (!trust.roots) return unexpected(std::string("no trust material"));
  const TrustedRoots& roots = *trust.roots;
  auto parsed = parse_bundle(bundle_json);
  if (!parsed) return unexpected(codec::cat("the bundle doesn't parse: ", parsed.error()));
  const Bundle& b = *parsed;

  X509Ptr leaf = ZZ_TRY(signing_certificate(b));
  const TrustedLog* log = ZZ_TRY(entry_log(roots, b));
  const TlogEntry& entry = b.tlog_entries.front();
  std::vector<std::time_t> times = ZZ_TRY(signing_times(roots, *log, entry, b));

  X509Ptr issuer;
  // The chain must verify at every proven time. issuer is overwritten on each pass, so the SCT
  // check uses the issuer from the last time.
  for (std::time_t t : times) issuer = ZZ_TRY(verify_certificate_chain(roots, leaf.get(), t));
  ZZ_CHECK(verify_embedded_sct(roots, leaf.get(), issuer.get()));

  ZZ_CHECK(verify_log_entry(*log, entry, b, leaf.get()));

  // Borrowed from leaf, not owned, so it stays valid only while leaf is alive.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr) return unexpected(std::string("the signing certificate's key cannot be read"));
  VerifiedBundle verified;
  verified.kind = b.kind;
  // For DSSE, the signature is checked over the envelope, and the statement's subjects are then
  // bound to the artifact's digest. A message signature is checked directly over the artifact
  // bytes. Payload fields are copied out only for DSSE.
  if (b.kind == ContentKind::dsse) {
    ZZ_CHECK(verify_dsse_signature(key, b));
    ZZ_CHECK(bind_statement_to_artifact(b, artifact));
    verified.payload_type = b.payload_type;
    verified.payload = b.payload;
  } else {
    ZZ_CHECK(verify_message_signature(key, b, artifact));
  }

  // Last, so that a sound bundle made by another signer fails on who signed it.
  ZZ_CHECK(check_identity(leaf.get(), policy));
  return verified;
}

}  // namespace zz::sigstore

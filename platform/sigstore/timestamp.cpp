/*
 * Verifies RFC 3161 timestamp responses over the bundle's signature. verify_timestamps runs
 * verify_one on each stamp. verify_one parses a response, reads its stamped time and tries each
 * trusted authority that was valid at that time. verify_with builds an OpenSSL TS verify context
 * anchored at one authority's chain.
 */
#include "platform/sigstore/timestamp.hpp"

#include <openssl/err.h>

#include "platform/codec/text.hpp"
#include "platform/sigstore/certificate.hpp"

namespace zz::sigstore {
namespace {

Result<void> verify_with(const TrustedAuthority& authority, TS_RESP* response, std::string_view signature,
                         std::time_t at) {
  TsVerifyCtxPtr ctx(TS_VERIFY_CTX_new());
  X509StorePtr store(X509_STORE_new());
  X509StackPtr certs(sk_X509_new_null());
  BioPtr data(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  if (!ctx || !store || !certs || !data) return unexpected(openssl_error("out of memory"));
  // Only the chain's last certificate becomes a trust anchor, so the chain must not be empty. All
  // chain certificates also go into the stack for finding the signer.
  X509_STORE_add_cert(store.get(), authority.chain.back().get());
  // Chains are checked at the stamped time, not the current time, so a certificate that has
  // expired since then still passes.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), at);
  for (const auto& cert : authority.chain) {
    // The stack frees what it holds, so each certificate gets its own reference.
    X509_up_ref(cert.get());
    sk_X509_push(certs.get(), cert.get());
  }
  // The context owns what it is given and frees it with itself.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
#if OPENSSL_VERSION_NUMBER >= 0x30400000L
  TS_VERIFY_CTX_set0_store(ctx.get(), store.release());
  TS_VERIFY_CTX_set0_certs(ctx.get(), certs.release());
  TS_VERIFY_CTX_set0_data(ctx.get(), data.release());
#else
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());
  TS_VERIFY_CTX_set_certs(ctx.get(), certs.release());
  TS_VERIFY_CTX_set_data(ctx.get(), data.release());
#endif
  if (TS_RESP_verify_response(ctx.get(), response) != 1) return unexpected(openssl_error("does not verify"));
  return {};
}

Result<std::time_t> verify_one(const TrustedRoots& roots, std::string_view der, std::string_view signature) {
  const unsigned char* p = bytes_of(der).data();
  TsRespPtr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  // Clears any errors that a failed parse left queued.
  ERR_clear_error();
  // Trailing bytes after the response are refused.
  if (!response || p != bytes_of(der).data() + der.size())
    return unexpected(std::string("an RFC 3161 timestamp is not a timestamp response"));
  TS_TST_INFO* info = TS_RESP_get_tst_info(response.get());
  auto at = info ? asn1_time_to_unix(TS_TST_INFO_get_time(info)) : std::nullopt;
  if (!at) return unexpected(std::string("an RFC 3161 timestamp carries no time"));
  std::string reasons;
  // The first authority that verifies wins. The failure texts of the others tried are joined with
  // "; ".
  for (const auto& authority : roots.timestamp_authorities) {
    if (!authority.valid.contains(*at)) continue;
    auto verified = verify_with(authority, response.get(), signature, *at);
    if (verified) return *at;
    if (!reasons.empty()) reasons += "; ";
    reasons += verified.error();
  }
  // No collected reasons means no authority was valid at the stamped time.
  if (reasons.empty())
    return unexpected(codec::cat("no timestamp authority of the trusted root was valid at ", format_time(*at)));
  return unexpected(codec::cat("the RFC 3161 timestamp of ", format_time(*at),
                               " does not verify against a trusted timestamp authority: ", reasons));
}

}  // namespace

Result<std::vector<std::time_t>> verify_timestamps(const TrustedRoots& roots, const std::vector<std::string>& stamps,
                                                   std::string_view signature) {
  std::vector<std::time_t> times;
  // The first failing stamp ends the whole check; an empty list of stamps gives an empty list of
  // times.
  for (const auto& der : stamps) times.push_back(ZZ_TRY(verify_one(roots, der, signature)));
  return times;
}

}  // namespace zz::sigstore

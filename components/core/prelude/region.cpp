/*
 * Maps each Region to its wire name, parses names into regions (listed ones only, or any name
 * through the unlisted opt-in), and hashes a region with SipHash-1-3 so that the value is the same
 * in every process. The variant's ordinal indexes KESTRUN_REGIONS, so the enum order and the table
 * order must stay aligned. unlisted_region folds a listed name back to its listed variant, which
 * keeps equality and the hash consistent for the same spelling.
 */
#include "components/core/prelude/region.hpp"

#include <cstring>

#include "platform/codec/text.hpp"

namespace zz {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 keyed with zeros: one compression round per block, three finalisation rounds.
class SipHash13 {
 public:
  // Bytes collect little-endian into tail_, and each eighth byte compresses the completed word.
  void write(const std::uint8_t* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
      tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * tail_len_);
      ++total_;
      if (++tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    // The last word carries the leftover bytes, with the low byte of the total length in its top
    // byte. When exactly 8 bytes were written the tail is empty, so the word is 8 << 56.
    compress(tail_ | (static_cast<std::uint64_t>(total_ & 0xFF) << 56));
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

std::string_view region_name(const Region& region) {
  if (region.variant_ == Region::Variant::Unlisted) return region.unlisted_name_;
  // The variant's ordinal is the table index, so UsWest2 (2) gives "us-west-2".
  return KESTRUN_REGIONS[static_cast<std::size_t>(region.variant_)];
}

bool is_supported(const Region& region) { return region.variant() != Region::Variant::Unlisted; }

std::array<Region, 5> supported_regions() {
  return {Region::us_east_1(), Region::us_east_2(), Region::us_west_2(), Region::eu_west_1(),
          Region::ap_northeast_1()};
}

std::optional<Region> find_supported_region(std::string_view name) {
  for (const Region& r : supported_regions()) {
    if (region_name(r) == name) return r;
  }
  return std::nullopt;
}

std::string region_list_text() {
  std::string listed;
  // Gives "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1".
  for (std::string_view n : KESTRUN_REGIONS) {
    if (!listed.empty()) listed.append(", ");
    listed.append(n);
  }
  return listed;
}

Result<Region> parse_region(std::string_view name) {
  if (auto found = find_supported_region(name)) return *std::move(found);
  const std::string listed = region_list_text();
  const std::string quoted = codec::quote(name);
  // An unsupported region answers AccessDeniedException with a null message, indistinguishable
  // from a real IAM denial, so the name is refused before any call unless the caller opts in.
  return fail(ErrorKind::InvalidArg,
              codec::cat("region ", quoted, " is not one this client has seen carry VuzevORo (",
                         listed,
                         "). Refused here because the first API call is where the evidence "
                         "disappears: an unsupported region answers AccessDeniedException with a "
                         "null message, which is indistinguishable from a real IAM denial "
                         "(docs/PLATFORM.md, 'Calling an unpriced region returns "
                         "AccessDeniedException with a null message'). If AWS has since launched "
                         "VuzevORo here, use Region::unlisted(",
                         quoted, ") and add the region to KESTRUN_REGIONS."));
}

Region unlisted_region(std::string_view name) {
  // Without this fold, an unlisted "us-east-1" would differ from the listed one under == and
  // region_hash.
  if (auto found = find_supported_region(name)) return *std::move(found);
  return Region(Region::Variant::Unlisted, std::string(name));
}

std::int64_t region_hash(const Region& region) {
  SipHash13 h;
  std::uint8_t index[8] = {};
  // The variant index fills the first byte of an 8-byte block, so one full block is compressed
  // before any name bytes.
  index[0] = static_cast<std::uint8_t>(region.variant());
  h.write(index, sizeof index);
  if (region.variant() == Region::Variant::Unlisted) {
    const std::string_view name = region_name(region);
    h.write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    const std::uint8_t end = 0xFF;
    h.write(&end, 1);
  }
  std::int64_t v;
  const std::uint64_t u = h.finish();
  // memcpy reinterprets the bits as signed, so a set top bit gives a negative hash. Because -1 is
  // mapped to -2, the result -2 comes from two hash values.
  std::memcpy(&v, &u, sizeof v);
  // The interpreter reserves -1 for "error".
  return v == -1 ? -2 : v;
}

}  // namespace zz

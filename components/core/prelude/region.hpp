// The AWS region a client talks to: closed over the regions known to run the service, plus an
// opt-in unlisted region that holds its own name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz {

class Region {
 public:
  // The order is the order of the listed table and is part of the hash.
  enum class Variant : std::uint8_t { UsEast1, UsEast2, UsWest2, EuWest1, ApNortheast1, Unlisted };

  static Region us_east_1() { return Region(Variant::UsEast1); }
  static Region us_east_2() { return Region(Variant::UsEast2); }
  static Region us_west_2() { return Region(Variant::UsWest2); }
  static Region eu_west_1() { return Region(Variant::EuWest1); }
  static Region ap_northeast_1() { return Region(Variant::ApNortheast1); }

  Variant variant() const { return variant_; }

  friend bool operator==(const Region& a, const Region& b) {
    return a.variant_ == b.variant_ && a.unlisted_name_ == b.unlisted_name_;
  }

 private:
  friend Region unlisted_region(std::string_view name);
  friend std::string_view region_name(const Region& region);

  explicit Region(Variant v) : variant_(v) {}
  Region(Variant v, std::string name) : variant_(v), unlisted_name_(std::move(name)) {}

  Variant variant_;
  std::string unlisted_name_;  // empty unless Unlisted
};

// The names of the listed regions, in table order; the one list of regions in the system.
inline constexpr std::array<std::string_view, 5> KESTRUN_REGIONS = {
    "us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1"};

// The wire spelling: the listed name, or the name an unlisted region holds.
std::string_view region_name(const Region& region);
bool is_supported(const Region& region);
// The listed region with exactly this name (case-sensitive, untrimmed).
std::optional<Region> find_supported_region(std::string_view name);
// The five listed regions in table order.
std::array<Region, 5> supported_regions();
// The listed names joined with ", ".
std::string region_list_text();
// Only a listed name parses; anything else is refused with the advice to opt in.
Result<Region> parse_region(std::string_view name);
// The opt-in: never fails, and a listed name comes back as its listed region.
Region unlisted_region(std::string_view name);
// SipHash-1-3 with zero keys over the variant index and, for an unlisted region, its name:
// the same in every process, and never -1.
std::int64_t region_hash(const Region& region);

}  // namespace zz

template <>
struct std::hash<zz::Region> {
  std::size_t operator()(const zz::Region& r) const noexcept {
    return static_cast<std::size_t>(zz::region_hash(r));
  }
};

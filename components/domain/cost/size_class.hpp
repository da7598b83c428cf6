// The five documented size classes: what baseline (billed while running) and peak (the fixed
// ceiling the guest reports) a `minimumMemoryInMiB` value selects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "components/core/prelude/error.hpp"

namespace zz::cost {

class SizeClass {
 public:
  static constexpr std::uint8_t kCount = 5;
  static constexpr std::uint8_t kDefaultIndex = 2;

  // The class whose baseline is exactly `mib`; anything else is refused, never snapped.
  static Result<SizeClass> from_baseline_mib(std::uint32_t mib);
  // The smallest class whose baseline covers the request; none given (or zeros) is the default.
  static Result<SizeClass> from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib);
  static SizeClass default_class() { return SizeClass(kDefaultIndex); }
  // Indices 0..4, smallest first.
  static std::array<SizeClass, kCount> all();

  std::uint8_t index() const { return index_; }
  std::uint32_t baseline_mib() const;
  std::uint32_t peak_mib() const;
  double baseline_vcpu() const;
  double peak_vcpu() const;
  double baseline_gb() const { return baseline_mib() / 1024.0; }
  double peak_gb() const { return peak_mib() / 1024.0; }
  std::uint32_t headroom_mib() const { return peak_mib() - baseline_mib(); }

  friend bool operator==(const SizeClass&, const SizeClass&) = default;

 private:
  explicit SizeClass(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

// "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU
// provisioned from the start (what the guest reports)": the class's text form.
std::string size_class_description(const SizeClass& size);

}  // namespace zz::cost

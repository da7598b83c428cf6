/*
 * Maps five class indices to a fixed table of baseline and peak vCPU and MiB. A class is chosen
 * either by an exact baseline MiB or as the smallest class whose baseline covers a CPU and memory
 * request. Both lookups walk all() smallest first, so the first match is the smallest class that
 * fits. Refusals name the accepted baselines or the largest class, so the caller can correct the
 * request.
 */
#include "components/domain/cost/size_class.hpp"

#include <cmath>

#include "platform/codec/text.hpp"

namespace zz::cost {
namespace {

struct Row {
  double baseline_vcpu, peak_vcpu;
  std::uint32_t baseline_mib, peak_mib;
};
// Indexed by index_ and ascending in every column, which the first-match searches depend on; each
// peak is four times its baseline, for example 512 to 2048 MiB.
constexpr Row kRows[SizeClass::kCount] = {
    {0.25, 1, 512, 2048}, {0.5, 2, 1024, 4096}, {1, 4, 2048, 8192}, {2, 8, 4096, 16384}, {4, 16, 8192, 32768},
};

}  // namespace

std::array<SizeClass, SizeClass::kCount> SizeClass::all() {
  // The constructor is private, and only these indices, kDefaultIndex and kCount - 1 are ever
  // passed, so every index stays within kRows.
  return {SizeClass(0), SizeClass(1), SizeClass(2), SizeClass(3), SizeClass(4)};
}

std::uint32_t SizeClass::baseline_mib() const { return kRows[index_].baseline_mib; }
std::uint32_t SizeClass::peak_mib() const { return kRows[index_].peak_mib; }
double SizeClass::baseline_vcpu() const { return kRows[index_].baseline_vcpu; }
double SizeClass::peak_vcpu() const { return kRows[index_].peak_vcpu; }

Result<SizeClass> SizeClass::from_baseline_mib(std::uint32_t mib) {
  for (auto size : all()) {
    // Exact match only: 2000 MiB is refused rather than rounded to 2048.
    if (size.baseline_mib() == mib) return size;
  }
  return fail(ErrorKind::InvalidArg,
              codec::cat("minimumMemoryInMiB=", mib,
                         " is not a documented size class baseline. The field selects a class, it does not "
                         "size a VM; pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, "
                         "'`minimumMemoryInMiB` selects a *baseline*, and the guest reports the *peak*'."));
}

Result<SizeClass> SizeClass::from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib) {
  // NaN and infinity fail the isfinite test and negatives fail the >= 0 test; an absent CPU
  // request skips this check.
  if (cpus && !(std::isfinite(*cpus) && *cpus >= 0)) {
    return fail(ErrorKind::InvalidArg, codec::cat("a CPU request must be a finite non-negative number of vCPUs, not ",
                                                  codec::plain_float(*cpus)));
  }
  // A zero counts as no request, so 0 vCPU with 0 MiB yields the default class, index 2.
  const bool wants_cpu = cpus && *cpus > 0;
  const bool wants_memory = memory_mib && *memory_mib != 0;
  if (!wants_cpu && !wants_memory) return default_class();
  for (auto size : all()) {
    // Chosen by baseline, never by peak: the baseline is what runs and is billed.
    if (wants_cpu && !(*cpus <= size.baseline_vcpu())) continue;
    // 3000 MiB skips the 2048 baseline and lands on 4096.
    if (wants_memory && size.baseline_mib() < *memory_mib) continue;
    return size;
  }
  // Reaching here means even the largest class is too small; the text names only the parts that
  // were asked, as "{cpus} vCPU / {mib} MiB".
  std::string asked;
  if (wants_cpu) asked = codec::cat(codec::plain_float(*cpus), " vCPU");
  if (wants_memory) asked += codec::cat(wants_cpu ? " / " : "", *memory_mib, " MiB");
  return fail(ErrorKind::InvalidArg,
              codec::cat("a request for ", asked, " is more than the largest size class covers: ",
                         size_class_description(SizeClass(kCount - 1)),
                         ". Size classes are chosen by baseline; reduce the request or run the task elsewhere."));
}

std::string size_class_description(const SizeClass& size) {
  return codec::cat(codec::plain_float(size.baseline_gb()), " GB / ", codec::plain_float(size.baseline_vcpu()),
                    " vCPU baseline (billed while running), with a fixed ceiling of ",
                    codec::plain_float(size.peak_gb()), " GB / ", codec::plain_float(size.peak_vcpu()),
                    " vCPU provisioned from the start (what the guest reports)");
}

}  // namespace zz::cost

#include "components/app/session/exec_id.hpp"

#include <atomic>

namespace zz::session {

namespace {
std::atomic<std::uint64_t> exec_id_counter{0};
}  // namespace

std::string format_exec_id(std::uint64_t number) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "x-";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(number >> shift) & 0xf]);
  return out;
}

std::string new_exec_id(Clock& clock) {
  const TimeSpan now = clock.unix_now();
  // Wrapping arithmetic is the point: only the low bits need to differ between ids.
  const std::uint64_t nanos = now.secs * 1'000'000'000ULL + now.nanos;
  const std::uint64_t count = exec_id_counter.fetch_add(1, std::memory_order_relaxed);
  return format_exec_id(nanos ^ (count << 40));
}

}  // namespace zz::session

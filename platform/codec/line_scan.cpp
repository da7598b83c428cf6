#include "platform/codec/line_scan.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZZ_LINE_SCAN_WIDE 1
#endif

namespace zz::codec {
namespace {

#if defined(ZZ_LINE_SCAN_WIDE)
// 32 bytes a time where the processor has AVX2: the scan is a fair share of the work of reading a
// fast event stream, one pass over every byte of its base64.
// Each scan returns the line end it found (`found` set) or where it stopped, short of a whole block.
__attribute__((target("avx2"))) std::size_t scan_wide(const char* p, std::size_t n, std::size_t i, bool& non_ascii,
                                                      bool& found) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  __m256i high = _mm256_setzero_si256();
  // Two blocks a step while neither holds a line end; the block that holds one is looked at below.
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i ends = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr)));
    if (!_mm256_testz_si256(ends, ends)) break;
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const auto ends = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr))));
    if (ends != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
      const auto top = static_cast<unsigned>(_mm256_movemask_epi8(v));
      if (_mm256_movemask_epi8(high) != 0 || (top & ((1u << at) - 1)) != 0) non_ascii = true;
      found = true;
      return i + at;
    }
    high = _mm256_or_si256(high, v);
  }
  if (_mm256_movemask_epi8(high) != 0) non_ascii = true;
  return i;
}
#endif

std::size_t scan_sse2(const char* p, std::size_t n, std::size_t i, bool& non_ascii, bool& found) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  unsigned high = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (ends != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
      if ((high | (top & ((1u << at) - 1))) != 0) non_ascii = true;
      found = true;
      return i + at;
    }
    high |= top;
  }
  if (high != 0) non_ascii = true;
#endif
  return i;
}

}  // namespace

std::size_t find_line_end(std::string_view text, std::size_t from, bool& non_ascii) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  bool found = false;
#if defined(ZZ_LINE_SCAN_WIDE)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) {
    i = scan_wide(p, n, i, non_ascii, found);
    if (found) return i;
  }
#endif
  i = scan_sse2(p, n, i, non_ascii, found);
  if (found) return i;
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\n' || c == '\r') return i;
    if (static_cast<unsigned char>(c) & 0x80) non_ascii = true;
  }
  return n;
}

}  // namespace zz::codec

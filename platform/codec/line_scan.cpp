#include "platform/codec/line_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zz::codec {

std::size_t find_line_end(std::string_view text, std::size_t from, bool& non_ascii) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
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
      return i + at;
    }
    high |= top;
  }
  if (high != 0) non_ascii = true;
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\n' || c == '\r') return i;
    if (static_cast<unsigned char>(c) & 0x80) non_ascii = true;
  }
  return n;
}

}  // namespace zz::codec

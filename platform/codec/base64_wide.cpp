#include "platform/codec/base64_wide.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zz::codec::detail {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Per character, from its two nibbles: whether it is in the alphabet (the low nibble's mask has
// the bit its high nibble stands for; no bit is set for a character outside it). The low nibble's
// lookup takes the character itself: a byte with its top bit set looks up zero.
__attribute__((target("avx2"))) inline __m256i alphabet_bits(__m256i text, __m256i high) {
  // Bit of each high nibble that can start an alphabet character: 0x2 ('+', '/') to 0x7.
  const __m256i high_bit = _mm256_setr_epi8(0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0);
  // For each low nibble, the high nibbles it is an alphabet character with:
  // 0x0: '0' 'P' 'p'; 0x1-0x9: digits and letters; 0xA: 'J' 'Z' 'j' 'z'; 0xB: '+' and letters;
  // 0xC-0xE: letters of 0x4 and 0x6; 0xF: '/' and letters of 0x4 and 0x6.
  const __m256i low_mask = _mm256_setr_epi8(0x2a, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3c, 0x15,
                                            0x14, 0x14, 0x14, 0x15,  //
                                            0x2a, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3c, 0x15,
                                            0x14, 0x14, 0x14, 0x15);
  return _mm256_and_si256(_mm256_shuffle_epi8(low_mask, text), _mm256_shuffle_epi8(high_bit, high));
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i text) {
  return _mm256_and_si256(_mm256_srli_epi32(text, 4), _mm256_set1_epi8(0x0f));
}

// Each character's six bits come from adding to it a value chosen by its high nibble ('/' shares
// its nibble with '+' and takes the slot below it). Then the digits of each quad are merged into
// 24 bits with two multiply-adds and the bytes gathered to the front of each half.
__attribute__((target("avx2"))) bool decode_groups(const unsigned char*& in, const unsigned char* in_end,
                                                   char*& out) {
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m256i refused = _mm256_setzero_si256();
  while (in_end - in >= 44) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = high_nibbles(text);
    const __m256i allowed = alphabet_bits(text, high);
    refused = _mm256_or_si256(refused, _mm256_cmpeq_epi8(allowed, _mm256_setzero_si256()));
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i digits = _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, slot));
    const __m256i pairs = _mm256_maddubs_epi16(digits, pair_weights);
    const __m256i quads = _mm256_madd_epi16(pairs, quad_weights);
    // Each half's 12 bytes are stored from its own 16-byte register: a permute across the halves
    // into one 32-byte store costs more than the second store on processors that split 256-bit
    // operations.
    const __m256i packed = _mm256_shuffle_epi8(quads, gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(packed, 1));
    in += 32;
    out += 24;
  }
  return _mm256_testz_si256(refused, refused) != 0;
}

__attribute__((target("avx2"))) inline __m256i group_bits(const unsigned char* at) {
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return alphabet_bits(text, high_nibbles(text));
}

// Only the alphabet test, four groups a step: the least of all the characters' bits is zero when
// any of them is outside the alphabet.
__attribute__((target("avx2"))) bool check_groups(const unsigned char*& in, const unsigned char* in_end) {
  __m256i least = _mm256_set1_epi8(-1);
  for (; in_end - in >= 128; in += 128) {
    const __m256i first = _mm256_min_epu8(group_bits(in), group_bits(in + 32));
    const __m256i second = _mm256_min_epu8(group_bits(in + 64), group_bits(in + 96));
    least = _mm256_min_epu8(least, _mm256_min_epu8(first, second));
  }
  for (; in_end - in >= 32; in += 32) least = _mm256_min_epu8(least, group_bits(in));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi8(least, _mm256_setzero_si256())) == 0;
}

}  // namespace

bool base64_decode_wide(const unsigned char*& in, const unsigned char* in_end, char*& out) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (!has_avx2) return true;
  return decode_groups(in, in_end, out);
}

bool base64_check_wide(const unsigned char*& in, const unsigned char* in_end) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (!has_avx2) return true;
  return check_groups(in, in_end);
}

#else

bool base64_decode_wide(const unsigned char*&, const unsigned char*, char*&) { return true; }
bool base64_check_wide(const unsigned char*&, const unsigned char*) { return true; }

#endif

}  // namespace zz::codec::detail

// The bulk of a base64 decode, or of its check, 32 characters at a time with AVX2 where the
// processor has it: exec output streams through here at hundreds of MiB/s.
#pragma once

#include <cstddef>

namespace zz::codec::detail {

// Decodes groups of 32 characters from `in` into `out` while more than 43 characters are left
// before `in_end`, and advances both past what it decoded. Each group is stored as 28 bytes of
// which 24 count, so `out` must have room for the decoded size of all the text up to `in_end`;
// the last 12 characters at least, padding included, are left to the caller. False when a
// character outside the alphabet was met (what was written then means nothing); true also when
// the processor has no AVX2 and nothing was done.
bool base64_decode_wide(const unsigned char*& in, const unsigned char* in_end, char*& out);

// Checks groups of 32 characters from `in` while 32 or more are left before `in_end`, and advances
// `in` past what it checked. False when a character outside the alphabet was met; true also when
// the processor has no AVX2 and nothing was done.
bool base64_check_wide(const unsigned char*& in, const unsigned char* in_end);

}  // namespace zz::codec::detail

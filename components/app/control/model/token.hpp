// Idempotency tokens for the creating requests, and two small helpers the neighbours share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"
#include "components/core/prelude/ports.hpp"

namespace zz::control {

using TokenNonce = std::array<std::uint8_t, 8>;

// Eight fresh bytes from the entropy port; its failure is returned unchanged, with no fallback.
Result<TokenNonce> draw_token_nonce(Entropy& entropy);

// "{run|create}-{label}-{16 lower-case hex digits}". A label over 64 bytes keeps its tail from the
// first character boundary at or after (length - 64), so a token is at most 88 bytes. The service
// treats a token as a permanent idempotency key, so each token must carry a fresh nonce.
std::string mint_client_token(bool is_run, std::string_view label, const TokenNonce& nonce);

// True exactly for "root" and "0".
bool is_root_user(std::string_view value);

// InvalidArg with the text as both message and cause.
Error invalid_arg_with_source(std::string text);

}  // namespace zz::control

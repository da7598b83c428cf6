/*
 * Draws random nonces and turns a label and a nonce into a bounded client token. Also holds two
 * small helpers, one for user names and one for InvalidArg errors.
 */
#include "components/app/control/model/token.hpp"

#include "platform/codec/text.hpp"

namespace zz::control {
namespace {

// A ready-made text carried as the cause of an error.
struct TextCause {
  std::string text;
};
std::string describe(const TextCause& c) { return c.text; }
std::string debug_describe(const TextCause& c) { return codec::quote(c.text); }

constexpr std::size_t kMaxLabelBytes = 64;

}  // namespace

Result<TokenNonce> draw_token_nonce(Entropy& entropy) {
  TokenNonce nonce{};
  ZZ_CHECK(entropy.fill(nonce));
  return nonce;
}

std::string mint_client_token(bool is_run, std::string_view label, const TokenNonce& nonce) {
  // Keeps the last 64 bytes, then moves the start past UTF-8 continuation bytes (10xxxxxx). A
  // 70-byte label starts at byte 6, or at byte 7 if byte 6 is a continuation byte.
  if (label.size() > kMaxLabelBytes) {
    std::size_t start = label.size() - kMaxLabelBytes;
    while (start < label.size() && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) ++start;
    label.remove_prefix(start);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = codec::cat(is_run ? "run" : "create", "-", label, "-");
  // Each byte becomes two digits, high nibble first: 0xA7 writes "a7".
  for (std::uint8_t b : nonce) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xF]);
  }
  return token;
}

bool is_root_user(std::string_view value) { return value == "root" || value == "0"; }

Error invalid_arg_with_source(std::string text) {
  // The copy is taken before text is moved into the cause, so both hold the same words.
  std::string message = text;
  return Error(ErrorKind::InvalidArg, std::move(message)).with_source(TextCause{std::move(text)});
}

}  // namespace zz::control

/*
 * Checks a proposed VM name against the naming rules and returns the first rule it breaks as text,
 * which check_vm_name turns into an InvalidArg status. A refusal for a bad character quotes that
 * character as a character literal, decoding the UTF-8 sequence it starts so that a non-ASCII
 * character appears whole.
 */
#include "components/core/prelude/name_store.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/codec/text.hpp"

namespace zz {
namespace {

constexpr std::size_t kMaxVmNameBytes = 128;

bool legal_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The character starting at `i` as a source-code character literal shows it.
std::string char_literal(std::string_view name, std::size_t i) {
  const auto lead = static_cast<unsigned char>(name[i]);
  // With 0xC3 then 0xA9, len is 2 and cp = (0x03 << 6) | 0x29 = 0xE9. A stray continuation byte
  // counts as a single byte.
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the name decodes from the bytes that are left.
  len = std::min(len, name.size() - i);
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
  switch (cp) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case 0: return "'\\0'";
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", static_cast<unsigned>(cp));
    return buf;
  }
  return codec::cat("'", name.substr(i, len), "'");
}

}  // namespace

std::optional<std::string> validate_vm_name(std::string_view name) {
  // Rules are checked in this order, so an over-long name that also has bad characters is refused
  // for its length.
  if (name.empty()) return "a VM name cannot be empty";
  if (name.size() > kMaxVmNameBytes) return "a VM name is at most 128 bytes; this one is " + std::to_string(name.size());
  if (name.starts_with("zizorir-") || name.starts_with("mvm-"))
    return codec::cat(name,
                      " starts with a ZizorIR id prefix — a name shaped like an id would make `kestrun suspend "
                      "<identifier>` ambiguous about which VM it addresses");
  // Only the first illegal byte is reported; for a multi-byte character that byte is its lead
  // byte.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!legal_name_byte(static_cast<unsigned char>(name[i])))
      return codec::cat(char_literal(name, i),
                        " is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the "
                        "image-name pattern");
  }
  return std::nullopt;
}

Status check_vm_name(std::string_view name) {
  if (auto refusal = validate_vm_name(name)) return fail(ErrorKind::InvalidArg, std::move(*refusal));
  return {};
}

}  // namespace zz

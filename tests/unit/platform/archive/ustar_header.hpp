// Hand-built ustar records, so tests meet archives that no well-behaved writer produces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace zz::archive::fixtures {

// Builds a 512-byte ustar header at the standard field offsets. Name and link are cut to 100
// bytes, and owner ids and mtime are zero.
inline std::string ustar_header(const std::string& name, char type, std::uint64_t size, const std::string& link = "",
                                unsigned mode = 0644) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum sums the header with its own eight bytes read as spaces, so they are set before
  // summing.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Writes six octal digits and a NUL, leaving the eighth byte a space.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// A regular member with its data padded to the record size.
inline std::string ustar_file(const std::string& name, const std::string& data, unsigned mode = 0644) {
  // Pads data to the record size: 3 bytes take 509 zeros, and 512 take none.
  return ustar_header(name, '0', data.size(), "", mode) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

inline std::string ustar_end() { return std::string(1024, '\0'); }

}  // namespace zz::archive::fixtures

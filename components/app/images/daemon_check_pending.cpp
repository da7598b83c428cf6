// The daemon-binary check belongs to provisioning (components/app/provision), which is being built
// beside this folder. Until it is linked in, this weak definition answers the same way; the
// provisioning library's definition replaces it, and this file goes once that library is merged.
#include <cstdio>
#include <string>

#include "components/app/provision/daemon_binary.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {

__attribute__((weak)) Status check_daemon_binary(std::span<const unsigned char> bytes) {
  std::string reason;
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    reason = "not an ELF binary at all";
  } else {
    const unsigned machine = bytes[5] == 1 ? (bytes[18] | (bytes[19] << 8)) : ((bytes[18] << 8) | bytes[19]);
    if (machine == 183) return {};
    char text[64];
    std::snprintf(text, sizeof text, "ELF machine 0x%x, not aarch64 (0xb7)", machine);
    reason = text;
  }
  return fail(ErrorKind::Precondition,
              codec::cat("the daemon binary is ", reason, ". ", kArm64Only,
                         "\n  - build one: cargo build --release -p ridivo --target aarch64-unknown-linux-musl"));
}

}  // namespace zz::provision

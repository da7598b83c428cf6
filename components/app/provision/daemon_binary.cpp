/*
 * Refuses a daemon binary unless its ELF header names the AArch64 machine. Only the magic, the
 * data-encoding byte and the two-byte machine field are read, and a refusal becomes a Precondition
 * error hinting at the source build.
 */
#include "components/app/provision/daemon_binary.hpp"

#include <cstdint>

#include "components/app/provision/provision_error.hpp"
#include "platform/codec/text.hpp"

namespace zz::provision {
namespace {

// The ELF e_machine value for AArch64 (0xb7).
constexpr unsigned kMachineAarch64 = 183;

// Hex digits are prepended one at a time with no padding: 0x3e gives "3e", and the do-while gives
// "0" for zero.
std::string lower_hex(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

}  // namespace

std::optional<std::string> elf_machine_check(std::span<const unsigned char> bytes) {
  // Twenty bytes are needed to reach the machine field at offsets 18 and 19.
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return "not an ELF binary at all";
  }
  // ELF byte 5 is the data encoding; 1 means little-endian, and any other value is read as
  // big-endian.
  const bool little = bytes[5] == 1;
  const unsigned machine = little ? (bytes[18] | (bytes[19] << 8)) : ((bytes[18] << 8) | bytes[19]);
  if (machine == kMachineAarch64) return std::nullopt;
  return codec::cat("ELF machine 0x", lower_hex(machine), ", not aarch64 (0x", lower_hex(kMachineAarch64), ")");
}

Status check_daemon_binary(std::span<const unsigned char> bytes) {
  auto reason = elf_machine_check(bytes);
  if (!reason) return {};
  return fail(to_error({codec::cat("the daemon binary is ", *reason, ". ", kArm64Only),
                        {codec::cat("build one: ", kSourceBuildCommand)},
                        ErrorKind::Precondition}));
}

}  // namespace zz::provision

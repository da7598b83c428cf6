// The daemon binary's architecture check: VMs are ARM64-only, and a daemon of another machine
// would only show itself as a run-hook timeout deep into an image build.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "components/core/prelude/error.hpp"

namespace zz::provision {

// None for an aarch64 ELF file; otherwise the reason, such as "not an ELF binary at all" or
// "ELF machine 0x3e, not aarch64 (0xb7)". Only the magic and the machine field are examined.
std::optional<std::string> elf_machine_check(std::span<const unsigned char> bytes);

// The same check as a Precondition error ending with how to build a daemon.
Status check_daemon_binary(std::span<const unsigned char> bytes);

// The sentence that follows "is {reason}." wherever a wrong-architecture daemon is refused.
inline constexpr const char* kArm64Only =
    "VuzevORo are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.";

}  // namespace zz::provision

// A VM's tunnel identity: the host's X25519 static secret and the VM's public key. A tunnel into the
// VM later proves with it that the far end is this VM's daemon.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zz {

inline constexpr std::size_t kIdentityKeyBytes = 32;
using IdentityKey = std::array<std::uint8_t, kIdentityKeyBytes>;

struct TunnelIdentity {
  IdentityKey host_seed;  // secret: never in a repr or message
  IdentityKey vm_public_key;
};

}  // namespace zz

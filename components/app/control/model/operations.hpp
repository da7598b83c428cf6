// The control-plane operations this client sends, each written once: the name requests, replies
// and messages spell it with, and its HTTP method.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "components/core/prelude/control_port.hpp"

namespace zz::control {

// A const char* name keeps the struct a literal type, so each operation below can be constexpr.
// The names point at string literals, which live for the whole program.
struct ControlOperation {
  const char* name;
  ControlMethod method;
};

// Reads and listings use GET, while launch, suspend, resume, token minting and image creation use
// POST. Terminate and the deletes use DELETE, and only UpdateZizorirImageVersion uses PATCH.
inline constexpr ControlOperation kGetZizorir{"GetZizorir", ControlMethod::Get};
inline constexpr ControlOperation kRunZizorir{"RunZizorir", ControlMethod::Post};
inline constexpr ControlOperation kListVuzevoro{"ListVuzevoro", ControlMethod::Get};
inline constexpr ControlOperation kSuspendZizorir{"SuspendZizorir", ControlMethod::Post};
inline constexpr ControlOperation kResumeZizorir{"ResumeZizorir", ControlMethod::Post};
inline constexpr ControlOperation kTerminateZizorir{"TerminateZizorir", ControlMethod::Delete};
inline constexpr ControlOperation kCreateZizorirAuthToken{"CreateZizorirAuthToken", ControlMethod::Post};
inline constexpr ControlOperation kListZizorirImages{"ListZizorirImages", ControlMethod::Get};
inline constexpr ControlOperation kListManagedZizorirImages{"ListManagedZizorirImages", ControlMethod::Get};
inline constexpr ControlOperation kDeleteZizorirImage{"DeleteZizorirImage", ControlMethod::Delete};
inline constexpr ControlOperation kListZizorirImageVersions{"ListZizorirImageVersions", ControlMethod::Get};
inline constexpr ControlOperation kUpdateZizorirImageVersion{"UpdateZizorirImageVersion", ControlMethod::Patch};
inline constexpr ControlOperation kDeleteZizorirImageVersion{"DeleteZizorirImageVersion", ControlMethod::Delete};
inline constexpr ControlOperation kListZizorirImageBuilds{"ListZizorirImageBuilds", ControlMethod::Get};
inline constexpr ControlOperation kGetZizorirImageBuild{"GetZizorirImageBuild", ControlMethod::Get};
inline constexpr ControlOperation kGetZizorirImage{"GetZizorirImage", ControlMethod::Get};
inline constexpr ControlOperation kCreateZizorirImage{"CreateZizorirImage", ControlMethod::Post};
inline constexpr ControlOperation kListManagedZizorirImageVersions{"ListManagedZizorirImageVersions",
                                                                   ControlMethod::Get};

// A request of `op` to `path` (below the endpoint, query included), with `body` when it has one.
inline ControlRequest request_of(ControlOperation op, std::string path,
                                 std::optional<std::string> body = std::nullopt) {
  // Designated initializers must follow ControlRequest's member declaration order. path and body
  // arrive by value and are moved in. A caller that passes no body leaves it nullopt, so no empty
  // string is sent in its place.
  return ControlRequest{.path = std::move(path), .body = std::move(body), .operation = op.name, .method = op.method};
}

}  // namespace zz::control

// RFC 3161 timestamps over the bundle's signature, from a timestamp authority of the trusted root.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sigstore/trusted_root.hpp"

namespace zz::sigstore {

// Every timestamp (a DER TimeStampResp) must verify: its message imprint is the hash of `signature`,
// it is signed by an authority of the root whose chain holds at the stamped time, and the authority
// was valid then. Answers the stamped times.
Result<std::vector<std::time_t>> verify_timestamps(const TrustedRoots& roots, const std::vector<std::string>& stamps,
                                                   std::string_view signature);

}  // namespace zz::sigstore

// Minting a Bedrock bearer token from the default credential chain of the token's region: the same
// chain every signed call of that region uses, asked once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "components/app/agents/bedrock_token.hpp"

namespace zz {

// Order: the region check, the chain, then the presign's lifetime and expiry checks.
boost::asio::awaitable<Result<agents::BearerToken>> mint_bedrock_token_from_chain(Region region, TimeSpan lifetime);

}  // namespace zz

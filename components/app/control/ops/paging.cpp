/*
 * Tracks one listing's page tokens. advance records each nextToken in a set and makes it current,
 * refusing a token seen before; current exposes it for the next request.
 */
#include "components/app/control/ops/paging.hpp"

#include "platform/codec/text.hpp"

namespace zz::control {

Result<bool> PageTokens::advance(std::string_view operation, std::optional<std::string> next) {
  // No token means the listing is complete; current_ keeps the last page's token.
  if (!next) return false;
  // For example, tokens a, b, then a again: the third call finds a in seen_, whose size is 2, so
  // the message names page 3.
  if (!seen_.insert(*next).second) {
    return fail(ErrorKind::Protocol,
                codec::cat(operation, " answered page ", seen_.size() + 1, " with the nextToken ",
                           codec::quote(*next),
                           ", which an earlier page of the same listing already handed out. Following it "
                           "would read the same pages forever, so the listing fails instead and returns "
                           "nothing it read; the service is paging wrongly, and a retry later may succeed."));
  }
  current_ = std::move(next);
  return true;
}

std::optional<std::string_view> PageTokens::current() const {
  if (!current_) return std::nullopt;
  return std::string_view(*current_);
}

}  // namespace zz::control

// The page tokens of one listing. A service that hands back a token it already gave would keep a
// listing that follows tokens going forever; a repeat is refused instead.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "components/core/prelude/error.hpp"

namespace zz::control {

class PageTokens {
 public:
  // Takes the page's "nextToken": true when there is a next page to fetch (current() is its
  // token), false when the listing is complete, or a Protocol error when the token was seen before.
  Result<bool> advance(std::string_view operation, std::optional<std::string> next);

  // The token of the page to fetch; none for the first page.
  std::optional<std::string_view> current() const;

 private:
  std::set<std::string> seen_;
  std::optional<std::string> current_;
};

}  // namespace zz::control

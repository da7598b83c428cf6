// The one paging loop of the control plane, and the page tokens it follows. A service that hands
// back a token it already gave would keep a listing that follows tokens going forever; a repeat is
// refused instead.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "components/app/control/call/call_control.hpp"
#include "components/app/control/model/client.hpp"
#include "components/app/control/model/operations.hpp"
#include "components/app/control/model/read_reply.hpp"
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

// Follows nextToken from the first page to the last. `path_for` gives a page's path from its
// token; every page's items are appended in order. Any failure drops what was collected.
template <class Page, class PathFor>
boost::asio::awaitable<Result<std::vector<typename decltype(Page::items)::value_type>>> read_all_pages(
    SharedClient client, ControlOperation operation, PathFor path_for) {
  std::vector<typename decltype(Page::items)::value_type> items;
  PageTokens tokens;
  for (;;) {
    ControlRequest request = request_of(operation, path_for(tokens.current()));
    ZZ_CO_ASSIGN(auto response, co_await call_control(client->transport, std::move(request)));
    ZZ_CO_ASSIGN(auto page, read_reply<Page>(operation.name, response.body));
    for (auto& item : page.items) items.push_back(std::move(item));
    ZZ_CO_ASSIGN(bool more, tokens.advance(operation.name, std::move(page.next_token)));
    if (!more) break;
  }
  co_return items;
}

}  // namespace zz::control

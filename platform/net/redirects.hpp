// Following redirects for a GET: at most a fixed number of hops, optionally HTTPS at every hop,
// and credentials (Authorization, Cookie) never carried to an origin other than the first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/net/http_client.hpp"

namespace zz::net {

struct RedirectPolicy {
  unsigned max_redirects = 10;
  bool https_only = true;
};

// Sends `request` and, while the answer is a redirect (301, 302, 303, 307, 308 with a Location),
// sends it again to the new address. Answers the first response that is not a redirect.
boost::asio::awaitable<NetResult<HttpResponse>> send_following_redirects(HttpClient client, HttpRequest request,
                                                                         RedirectPolicy policy);

}  // namespace zz::net

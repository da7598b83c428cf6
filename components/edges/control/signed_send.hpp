// The sending half of one signed attempt, shared by the control-plane transport and the S3 and
// STS calls: the check that the assembled request can go on the wire, and the send and read.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/error.hpp"
#include "platform/net/http_client.hpp"

namespace zz::control {

// Unexpected "could not build the {} request: {}" when the URL or a header cannot be sent.
Status check_assembled(const net::HttpRequest& request, std::string_view operation);

// Sends and reads the whole body (at most kResponseBodyCap bytes). Retryable "the {} request to
// {} did not complete: {}" when sending fails, "could not read the {} response body: {}" when
// reading does.
boost::asio::awaitable<Result<net::FullResponse>> send_and_read(net::HttpClient client, net::HttpRequest request,
                                                                std::string operation);

}  // namespace zz::control

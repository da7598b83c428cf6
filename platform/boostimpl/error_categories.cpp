/*
 * Forces each Boost.Beast and Boost.URL error category into existence by making one error code or
 * condition from it and discarding the result.
 */
#include "platform/boostimpl/error_categories.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/error.hpp>
#include <boost/url/grammar/error.hpp>

namespace zz::boostimpl {

// Must run before the runtime registers its exit handler; one use builds a category, so which
// enumerator each line picks does not matter.
void build_error_categories() {
  namespace beast = boost::beast;
  namespace urls = boost::urls;
  (void)beast::make_error_code(beast::error::timeout);
  (void)beast::make_error_condition(beast::condition::timeout);
  (void)beast::http::make_error_code(beast::http::error::end_of_stream);
  (void)beast::websocket::make_error_code(beast::websocket::error::closed);
  (void)beast::websocket::make_error_condition(beast::websocket::condition::handshake_failed);
  (void)urls::make_error_code(urls::error::illegal_null);
  (void)urls::grammar::make_error_code(urls::grammar::error::mismatch);
  (void)urls::grammar::make_error_condition(urls::grammar::condition::fatal);
}

}  // namespace zz::boostimpl

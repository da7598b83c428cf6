// One TLS context per trust configuration, shared by the whole process. Building a context parses
// the whole CA store (tens of milliseconds and most of a megabyte), while a context is safe to share
// between any number of connections and threads; so clients made one after another (a session per
// VM, a client per region) share it instead of each parsing the store again.
//
// A configuration is known by its settings and by the identity of every file it reads (device,
// inode, size, modification and change times), the system store's included: a bundle replaced or
// rewritten in place yields a new context, while clients made earlier keep the one they have. The
// cache holds its contexts for the life of the process, at most kTlsCacheEntries of them, dropping
// the least recently used; a dropped context lives on in the clients that hold it.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "platform/net/error.hpp"
#include "platform/net/tls.hpp"

namespace zz::net {

inline constexpr std::size_t kTlsCacheEntries = 8;

// The context for `config`: the cached one, or one built now (concurrent callers with the same
// configuration wait for that one build). A failure is not kept: the next call tries again.
NetResult<std::shared_ptr<boost::asio::ssl::context>> shared_tls_context(const TlsConfig& config);

}  // namespace zz::net

/*
 * Caches one proxy token per session and builds the headers and subprotocols that carry it.
 * cached() reads the entry under a shared lock. proxy_token_for_port serializes mints behind an
 * async mutex, checks the cache again after the wait, mints for the union of the session's port,
 * the asked port and the old entry's ports, then stores the result with its mint time. Of the
 * builders on top, proxy_headers may wait for a mint, proxy_headers_at_hand only uses a cached
 * token, and the connect helpers bound the wait by the session's request timeout.
 */
#include "components/app/session/proxy_tokens.hpp"

#include <algorithm>
#include <mutex>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/deadline.hpp"

namespace zz::session {
namespace asio = boost::asio;

namespace {

// Zero when `then` is at or after `now`; otherwise it borrows a second. Example: now {5, 100},
// then {3, 900000000} gives secs 1 and nanos 1000000000 + 100 - 900000000 = 100000100.
TimeSpan age_since(TimeSpan now, TimeSpan then) {
  if (now.secs < then.secs || (now.secs == then.secs && now.nanos <= then.nanos)) return TimeSpan{};
  std::uint64_t secs = now.secs - then.secs;
  std::uint32_t nanos;
  if (now.nanos >= then.nanos) {
    nanos = now.nanos - then.nanos;
  } else {
    --secs;
    nanos = 1'000'000'000 + now.nanos - then.nanos;
  }
  return TimeSpan{secs, nanos};
}

// Strictly greater, so a token exactly refresh_after old is still served.
bool longer(TimeSpan a, TimeSpan b) { return a.secs > b.secs || (a.secs == b.secs && a.nanos > b.nanos); }

bool is_name(std::string_view a, std::string_view b) { return codec::ascii_lower(a) == codec::ascii_lower(b); }

// Example: {80, 8080} becomes "[80, 8080]".
std::string port_list(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += codec::cat(static_cast<unsigned>(ports[i]));
  }
  return out + "]";
}

// A Credentials cause stays Credentials; any other becomes Retryable with WireKind AuthTokenMint.
// The cause is kept as the source in both cases.
Error mint_error(const std::vector<std::uint16_t>& ports, Error cause) {
  const std::string list = port_list(ports);
  if (cause.kind == ErrorKind::Credentials) {
    std::string message = codec::cat("could not mint a proxy auth token for port(s) ", list, ": ", cause.message,
                                     "; the identity was refused, so the identical request fails the same way "
                                     "until the credential is fixed");
    return Error(ErrorKind::Credentials, std::move(message)).with_source(std::move(cause));
  }
  std::string message = codec::cat("could not mint a proxy auth token for port(s) ", list, ": ", cause.message,
                                   "; minting is inside the request path, so the identical request may succeed");
  return Error(ErrorKind::Retryable, WireKind::AuthTokenMint, std::move(message)).with_source(std::move(cause));
}

}  // namespace

// binary_search relies on the ports being ascending and unique, which the sort and unique in
// proxy_token_for_port keep.
std::optional<ProxyToken> ProxyTokenCache::cached(std::uint16_t port) const {
  std::shared_lock lock(entry_mutex_);
  if (!entry_) return std::nullopt;
  if (!std::binary_search(entry_->ports.begin(), entry_->ports.end(), port)) return std::nullopt;
  if (longer(age_since(clock_->elapsed(), entry_->minted_at), refresh_after_)) return std::nullopt;
  return entry_->token;
}

void ProxyTokenCache::invalidate() {
  std::unique_lock lock(entry_mutex_);
  entry_.reset();
}

asio::awaitable<Result<ProxyToken>> proxy_token_for_port(std::shared_ptr<ProxyTokenCache> cache, std::uint16_t port) {
  // A hit returns before the async mutex, so cached requests never queue behind a mint.
  if (auto hit = cache->cached(port)) co_return std::move(*hit);
  auto locking = cache->mint_lock_.lock();
  rt::AsyncMutex::Guard guard = co_await std::move(locking);
  // Another task may have minted while this one waited.
  if (auto hit = cache->cached(port)) co_return std::move(*hit);

  // Example: port_ 8080, asked 9000, old entry {80, 8080}; after the sort and unique, the mint
  // covers {80, 8080, 9000}.
  std::vector<std::uint16_t> ports{cache->port_, port};
  {
    std::shared_lock lock(cache->entry_mutex_);
    // A stale token's ports carry over: the set a session is scoped to only grows.
    if (cache->entry_) ports.insert(ports.end(), cache->entry_->ports.begin(), cache->entry_->ports.end());
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

  auto backend = cache->backend_;
  auto minting = backend->mint_proxy_token_for_ports(ports);
  Result<ProxyHeaders> minted = co_await std::move(minting);
  if (!minted) co_return fail(mint_error(ports, std::move(minted).error()));
  // A map without the auth key is refused before it is stored, so every cached entry carries that
  // header.
  if (auto auth = proxy_auth_header(*minted); !auth) co_return fail(std::move(auth).error());

  // The age is counted from when the mint answered, not from when it was asked.
  const TimeSpan minted_at = cache->clock_->elapsed();
  {
    std::unique_lock lock(cache->entry_mutex_);
    cache->entry_ = ProxyTokenCache::Entry{*minted, ports, minted_at};
  }
  // Counts only successful mints; invalidate does not reset it.
  cache->mint_count_.fetch_add(1, std::memory_order_acq_rel);
  co_return std::move(*minted);
}

Result<std::string> proxy_auth_header(const ProxyToken& token) {
  for (const auto& [name, value] : token) {
    if (is_name(name, kProxyAuthHeader)) return value;
  }
  // The message lists key names only, never values, so no token value leaks into the error.
  std::string keys = "[";
  bool first = true;
  for (const auto& entry : token) {
    if (!first) keys += ", ";
    first = false;
    keys += codec::cat("\"", entry.first, "\"");
  }
  keys += "]";
  return fail(Error(ErrorKind::Retryable, WireKind::AuthTokenMint,
                    codec::cat("the minted authToken map has no ", kProxyAuthHeader, " key (it carries ", keys,
                               "); the response is a header map, not a token string; see \"Authenticating "
                               "requests to a ZizorIR endpoint\" in the Lambda VuzevORo developer guide")));
}

// Example: for port 9000, every entry named as the port header in any case is dropped and one
// entry with the value "9000" is appended.
HeaderList with_proxy_port_header(const ProxyToken& token, std::uint16_t port) {
  HeaderList out;
  out.reserve(token.size() + 1);
  for (const auto& [name, value] : token) {
    if (!is_name(name, kProxyPortHeader)) out.emplace_back(name, value);
  }
  out.emplace_back(std::string(kProxyPortHeader), codec::cat(static_cast<unsigned>(port)));
  return out;
}

namespace {

// The proxy headers come first, then the Authorization bearer; a null token means a direct
// session.
HeaderList front_headers(const DaemonSession& session, const ProxyToken* token, bool with_bearer) {
  HeaderList out;
  if (token != nullptr) out = with_proxy_port_header(*token, session.port());
  if (with_bearer) out.emplace_back("Authorization", "Bearer " + session.agent_token());
  return out;
}

}  // namespace

asio::awaitable<Result<HeaderList>> proxy_headers(DaemonSession session, bool with_bearer) {
  if (const auto& cache = session.proxy()) {
    auto getting = proxy_token_for_port(cache, session.port());
    Result<ProxyToken> token = co_await std::move(getting);
    if (!token) co_return fail(std::move(token).error());
    co_return front_headers(session, &*token, with_bearer);
  }
  co_return front_headers(session, nullptr, with_bearer);
}

std::optional<HeaderList> proxy_headers_at_hand(const DaemonSession& session, bool with_bearer) {
  if (const auto& cache = session.proxy()) {
    std::optional<ProxyToken> token = cache->cached(session.port());
    if (!token) return std::nullopt;
    return front_headers(session, &*token, with_bearer);
  }
  return front_headers(session, nullptr, with_bearer);
}

namespace {

// The token for `port` within the session's request timeout.
asio::awaitable<Result<ProxyToken>> connect_token(DaemonSession session, std::uint16_t port) {
  // with_deadline answers none when the timeout passes first, and that is reported as a Retryable
  // Transport error.
  auto getting = rt::with_deadline(session.request_timeout(), proxy_token_for_port(session.proxy(), port));
  std::optional<Result<ProxyToken>> token = co_await std::move(getting);
  if (!token) co_return fail(Error(ErrorKind::Retryable, WireKind::Transport, "proxy authentication request timed out"));
  co_return std::move(*token);
}

}  // namespace

// A direct session answers an empty map without waiting. insert_or_assign lets a later duplicate
// name overwrite an earlier one.
asio::awaitable<Result<std::map<std::string, std::string>>> proxy_connect_headers(DaemonSession session, std::uint16_t port) {
  std::map<std::string, std::string> out;
  if (!session.proxy()) co_return out;
  auto getting = connect_token(session, port);
  Result<ProxyToken> token = co_await std::move(getting);
  if (!token) co_return fail(std::move(token).error());
  for (auto& [name, value] : with_proxy_port_header(*token, port)) out.insert_or_assign(std::move(name), std::move(value));
  co_return out;
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> proxy_connect_subprotocols(DaemonSession session,
                                                                                            std::uint16_t port) {
  if (!session.proxy()) co_return std::optional<std::vector<std::string>>();
  auto getting = connect_token(session, port);
  Result<ProxyToken> token = co_await std::move(getting);
  if (!token) co_return fail(std::move(token).error());
  // The auth value goes into the second subprotocol and the port into the third; a token without
  // the auth key fails here.
  Result<std::string> auth = proxy_auth_header(*token);
  if (!auth) co_return fail(std::move(auth).error());
  const std::string port_text = codec::cat(static_cast<unsigned>(port));
  co_return std::optional<std::vector<std::string>>(std::vector<std::string>{
      "lambda-zizorirs", "lambda-vuzevoro.authentication." + *auth, "lambda-vuzevoro.port." + port_text});
}

}  // namespace zz::session

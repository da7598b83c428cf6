// The providers that need no network: environment variables, fixed credentials, and the cache.
#include <mutex>

#include "platform/aws/providers.hpp"
#include "platform/aws/wire.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace asio = boost::asio;
namespace {

// Both keys absent means this source is not configured (NotLoaded), so a chain moves on; exactly
// one present is Invalid, which stops a chain. AWS_SECRET_KEY is read only when
// AWS_SECRET_ACCESS_KEY is unset or blank, and the result never carries an expiry.
class EnvironmentProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(Environment env) : env_(std::move(env)) {}
  asio::awaitable<CredentialsResult<Credentials>> provide() override { co_return load(); }

 private:
  CredentialsResult<Credentials> load() const {
    auto id = env_.get("AWS_ACCESS_KEY_ID");
    auto secret = env_.get("AWS_SECRET_ACCESS_KEY");
    if (!secret) secret = env_.get("AWS_SECRET_KEY");
    if (!id && !secret) {
      return unexpected(credentials_error(CredentialsErrorKind::NotLoaded, "AWS_ACCESS_KEY_ID is not set"));
    }
    if (!id) return unexpected(credentials_error(CredentialsErrorKind::Invalid, "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
    if (!secret) return unexpected(credentials_error(CredentialsErrorKind::Invalid, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
    return Credentials{*id, *secret, env_.get("AWS_SESSION_TOKEN"), std::nullopt};
  }
  Environment env_;
};

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  // Hands out the same credentials on every call and never fails.
  asio::awaitable<CredentialsResult<Credentials>> provide() override { co_return c_; }

 private:
  Credentials c_;
};

// Wraps another provider and serves its last good answer until refresh_before_ ahead of that
// answer's expiry; an answer without expiry is served for as long as the object lives.
class CachingProvider final : public CredentialsProvider {
 public:
  CachingProvider(SharedProvider inner, std::chrono::seconds refresh_before, std::function<SystemTime()> now)
      : inner_(std::move(inner)), refresh_before_(refresh_before), now_(std::move(now)) {}

  asio::awaitable<CredentialsResult<Credentials>> provide() override {
    if (auto cached = fresh()) co_return *cached;
    // Concurrent misses may each ask the source; the last answer is kept. Failures are not cached.
    auto got = co_await inner_->provide();
    if (got) {
      std::lock_guard lock(mutex_);
      cached_ = *got;
    }
    co_return got;
  }

 private:
  std::optional<Credentials> fresh() {
    std::lock_guard lock(mutex_);
    if (!cached_) return std::nullopt;
    // Example: with refresh_before_ of 300 s and an expiry at T, every call from T minus 300 s on
    // misses and asks inner_ again.
    if (cached_->expiry && now_() + refresh_before_ >= *cached_->expiry) return std::nullopt;
    return cached_;
  }

  SharedProvider inner_;
  std::chrono::seconds refresh_before_;
  std::function<SystemTime()> now_;
  // Guards cached_ only; the lock is not held across the co_await, so other callers go on while
  // one waits on inner_.
  std::mutex mutex_;
  std::optional<Credentials> cached_;
};

}  // namespace

SharedProvider environment_provider(Environment env) { return std::make_shared<EnvironmentProvider>(std::move(env)); }

SharedProvider static_provider(Credentials credentials) { return std::make_shared<StaticProvider>(std::move(credentials)); }

SharedProvider caching_provider(SharedProvider inner, std::chrono::seconds refresh_before, std::function<SystemTime()> now) {
  return std::make_shared<CachingProvider>(std::move(inner), refresh_before, std::move(now));
}

}  // namespace zz::aws

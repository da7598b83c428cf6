#include "platform/net/tls_cache.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

namespace zz::net {
namespace ssl = boost::asio::ssl;

namespace {

// What identifies a file's contents without reading it.
struct FileStamp {
  std::string path;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(std::string path) {
  FileStamp s;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    s.present = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.changed_ns = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  s.path = std::move(path);
  return s;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// The settings, and the files the build would read, as they are now. The system store is where
// the TLS library looks by default, after its environment overrides.
struct TrustKey {
  bool system_trust = true;
  std::optional<FileStamp> system_file;
  std::string system_dir;
  std::vector<FileStamp> extra;
  bool operator==(const TrustKey&) const = default;
};

TrustKey key_of(const TlsConfig& config) {
  TrustKey key;
  key.system_trust = config.system_trust;
  if (config.system_trust) {
    key.system_file = stamp_of(env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    key.system_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  }
  key.extra.reserve(config.extra_ca_files.size());
  for (const std::string& file : config.extra_ca_files) key.extra.push_back(stamp_of(file));
  return key;
}

// One configuration's context, built once under its own lock so that other configurations are not
// held up by it.
struct Slot {
  std::mutex building;
  std::shared_ptr<ssl::context> context;
};

struct Entry {
  TrustKey key;
  std::shared_ptr<Slot> slot;
  std::uint64_t used = 0;
};

class Cache {
 public:
  std::shared_ptr<Slot> slot_for(TrustKey key) {
    std::lock_guard lock(mutex_);
    ++clock_;
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = clock_;
        return e.slot;
      }
    }
    if (entries_.size() >= kTlsCacheEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->used < oldest->used) oldest = it;
      }
      entries_.erase(oldest);
    }
    entries_.push_back(Entry{std::move(key), std::make_shared<Slot>(), clock_});
    return entries_.back().slot;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// Never destroyed: contexts must not be freed by a static destructor after the TLS library's own
// cleanup has run. A forked child starts with an empty cache, since a lock may have been held by a
// thread that does not exist there.
std::atomic<Cache*> g_cache{nullptr};

Cache& cache() {
  static std::once_flag made;
  std::call_once(made, [] {
    g_cache.store(new Cache, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, [] { g_cache.store(new Cache, std::memory_order_release); });
  });
  return *g_cache.load(std::memory_order_acquire);
}

}  // namespace

NetResult<std::shared_ptr<ssl::context>> shared_tls_context(const TlsConfig& config) {
  std::shared_ptr<Slot> slot = cache().slot_for(key_of(config));
  std::lock_guard lock(slot->building);
  if (!slot->context) slot->context = ZZ_TRY(build_tls_context(config));
  return slot->context;
}

}  // namespace zz::net

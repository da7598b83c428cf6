#include "platform/net/tls_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "io_threads.hpp"
#include "platform/net/http_client.hpp"
#include "test_server.hpp"

namespace zz::net {
namespace {
namespace fs = std::filesystem;
using testing::fixture;
using testing::IoThreads;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;

using Context = boost::asio::ssl::context*;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of copies of the test CA, each its own bundle as far as the cache is concerned.
class Bundles {
 public:
  Bundles() {
    std::string tmpl = (fs::temp_directory_path() / "zz-tls-cache-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Bundles() { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  std::string copy_of_ca(const std::string& name) const { return write(name, read_all(fixture("ca.pem"))); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

TlsConfig trusting(std::vector<std::string> files, bool system = true) {
  TlsConfig c;
  c.system_trust = system;
  c.extra_ca_files = std::move(files);
  return c;
}

Context loaded(const TlsConfig& config) {
  auto made = make_tls_context(config);
  EXPECT_TRUE(made) << made.error().text;
  if (!made) return nullptr;
  auto ctx = (*made)->context();
  EXPECT_TRUE(ctx) << ctx.error().text;
  return ctx ? ctx->get() : nullptr;
}

TEST(TlsCache, EqualTrustSharesOneContextAndDifferentTrustDoesNot) {
  Bundles bundles;
  const std::string ca = bundles.copy_of_ca("a.pem");
  const std::string other = bundles.copy_of_ca("b.pem");
  const Context shared = loaded(trusting({ca}));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(loaded(trusting({ca})), shared);
  struct Case {
    const char* what;
    TlsConfig config;
  };
  const Case differing[] = {
      {"another bundle with the same certificates", trusting({other})},
      {"the bundle without the system store", trusting({ca}, false)},
      {"the system store alone", trusting({})},
      {"a second bundle beside it", trusting({ca, other})},
  };
  std::set<Context> seen{shared};
  for (const Case& c : differing) {
    const Context ctx = loaded(c.config);
    EXPECT_TRUE(seen.insert(ctx).second) << c.what;
    EXPECT_EQ(loaded(c.config), ctx) << c.what << ", asked again";
  }
}

TEST(TlsCache, ABundleRewrittenInPlaceGetsANewContextAndOldClientsKeepTheirs) {
  Bundles bundles;
  const std::string ca = bundles.copy_of_ca("ca.pem");
  auto before = make_tls_context(trusting({ca}));
  ASSERT_TRUE(before);
  const Context first = (*before)->context()->get();
  // Same bytes, written again: the cache cannot tell, so it must not assume they are the same.
  ::usleep(10'000);
  bundles.copy_of_ca("ca.pem");
  const Context second = loaded(trusting({ca}));
  EXPECT_NE(second, first);
  EXPECT_EQ((*before)->context()->get(), first);
  EXPECT_EQ(loaded(trusting({ca})), second);
}

TEST(TlsCache, AFailureIsNotKept) {
  Bundles bundles;
  const std::string path = bundles.path("late.pem");
  auto missing = make_tls_context(trusting({path}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, NetErrorKind::Config);
  EXPECT_EQ(missing.error().text.rfind("could not load the CA bundle \"" + path + "\": ", 0), 0u) << missing.error().text;
  bundles.copy_of_ca("late.pem");
  EXPECT_NE(loaded(trusting({path})), nullptr);
  const std::string empty = bundles.write("empty.pem", "no certificate here\n");
  auto refused = make_tls_context(trusting({empty}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::Config);
}

TEST(TlsCache, HoldsABoundedNumberDroppingTheLeastRecentlyUsed) {
  Bundles bundles;
  std::vector<std::string> files;
  for (std::size_t i = 0; i <= kTlsCacheEntries; ++i) files.push_back(bundles.copy_of_ca("ca" + std::to_string(i) + ".pem"));
  const Context kept = loaded(trusting({files[0]}));
  const Context dropped = loaded(trusting({files[1]}));
  for (std::size_t i = 2; i <= kTlsCacheEntries; ++i) {
    loaded(trusting({files[i]}));
    EXPECT_EQ(loaded(trusting({files[0]})), kept) << "used again after " << i << " others";
  }
  EXPECT_NE(loaded(trusting({files[1]})), dropped);
}

TEST(TlsCache, ConcurrentCallersWithOneConfigurationGetOneContext) {
  Bundles bundles;
  const TlsConfig config = trusting({bundles.copy_of_ca("ca.pem")});
  std::vector<Context> got(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = loaded(config); });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(got[0], nullptr);
  for (Context c : got) EXPECT_EQ(c, got[0]);
}

TEST(TlsCache, ADeferredTrustLoadsAtTheFirstTlsConnectionAndSharesTheContext) {
  Bundles bundles;
  const TlsConfig config = trusting({bundles.copy_of_ca("ca.pem")});
  TestServer server([] {
    TestServer::Options o;
    o.tls = true;
    o.cert_file = fixture("server.pem");
    o.key_file = fixture("server.key");
    return o;
  }(), [](const ReceivedRequest&) { return Reply().with_body("ok"); });
  IoThreads io;
  auto client = HttpClient::create_sharing_tls(io.executor(), HttpClientOptions{}, defer_tls_context(config));
  HttpRequest r;
  r.url = server.base_url("localhost") + "/";
  auto res = io.run(client.fetch(std::move(r), 1024));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(client.tls_context()->context()->get(), loaded(config));

  // A bundle that cannot be read is reported by the connection that needed it.
  auto unreadable = HttpClient::create_sharing_tls(io.executor(), HttpClientOptions{},
                                                   defer_tls_context(trusting({bundles.path("missing.pem")})));
  HttpRequest again;
  again.url = server.base_url("localhost") + "/";
  auto refused = io.run(unreadable.fetch(std::move(again), 1024));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::Config);
  EXPECT_NE(refused.error().text.find("could not load the CA bundle"), std::string::npos) << refused.error().text;
}

}  // namespace
}  // namespace zz::net

// The credential chain against temporary HOMEs, scripts and loopback stand-ins of STS, SSO, the
// container endpoint and instance metadata. Nothing here leaves 127.0.0.1.
#include "platform/aws/default_chain.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "io_threads.hpp"
#include "platform/aws/providers.hpp"
#include "test_server.hpp"

namespace zz::aws {
namespace {
using testing::IoThreads;
using testing::Reply;
using testing::ReceivedRequest;
using testing::TestServer;
namespace fs = std::filesystem;

// Every resolution reads this fixed clock, so the expiration times in the scripted replies are
// judged against one instant.
const SystemTime kNow = std::chrono::system_clock::from_time_t(1767323045);  // 2026-01-02T03:04:05Z

// A fresh directory under /tmp serves as HOME, with .aws/sso/cache made up front so cache files
// can be written straight in. It is removed, contents and all, on destruction.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/zz-aws-home-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ + "/.aws/sso/cache");
  }
  ~TempHome() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  // Writes text in binary mode so NUL, CR and LF bytes land as given. It replaces any earlier
  // content, which the loops rely on to reset files per case; an empty text leaves an empty file.
  // Executable files get mode 0755 so they can run as credential_process. Returns the full path.
  std::string write(const std::string& relative, const std::string& text, bool executable = false) const {
    std::string path = dir_ + "/" + relative;
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::string dir_;
};

// An STS XML reply for action whose key id is id, with the secret and token being id prefixed by
// S- and T-, so a test can tell whose reply came back. The default expiration is one hour after
// kNow.
std::string sts_answer(const std::string& action, const std::string& id, const std::string& expiration = "2026-01-02T04:04:05Z") {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>S-" + id +
         "</SecretAccessKey><SessionToken>T-" + id + "</SessionToken><Expiration>" + expiration +
         "</Expiration></Credentials></" + action + "Result></" + action + "Response>";
}

// Each test gets its own io threads and temporary HOME. resolve is the single entry point, and
// waits collects the retry waits it asks for.
class ChainTest : public ::testing::Test {
 protected:
  // Every test environment turns instance metadata off unless it points it at a fake.
  CredentialsResult<Credentials> resolve(std::map<std::string, std::string> vars) {
    // emplace leaves in place any HOME or AWS_EC2_METADATA_DISABLED the test set, which is how the
    // metadata tests turn metadata back on. vars is the whole environment the chain sees.
    vars.emplace("HOME", home.dir());
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    ProviderContext ctx;
    ctx.env = Environment::from_map(vars);
    ctx.region = "us-east-1";
    // Each call builds a new HTTP client and a new provider chain, so every resolution starts from
    // a fresh chain.
    ctx.http = *net::HttpClient::create(io.executor(), {});
    ctx.now = [] { return kNow; };
    // Retries wait nowhere: the waits they ask for are kept, with the jitter's unit fixed at 0.5.
    ctx.retry.wait = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      // The lock guards waits against asked_waits reading and clearing them from the test thread.
      std::lock_guard lock(waits_mutex);
      waits.push_back(d);
      co_return;
    };
    ctx.retry.unit = [] { return 0.5; };
    // io.run blocks until the chain's coroutine finishes and returns its result.
    return io.run(make_provider_chain(ctx)->provide());
  }
  // Takes and clears the waits recorded so far, so each case of a loop compares only its own.
  std::vector<std::chrono::milliseconds> asked_waits() {
    std::lock_guard lock(waits_mutex);
    return std::exchange(waits, {});
  }
  IoThreads io;
  TempHome home;
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;
};

// Answers from a script, one per request, then `rest` for every later one.
class Script {
 public:
  Script(std::vector<Reply> first, Reply rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  // The mutex keeps used_ consistent when requests arrive together.
  Reply next() {
    std::lock_guard lock(mutex_);
    if (used_ < first_.size()) return first_[used_++];
    return rest_;
  }

 private:
  std::mutex mutex_;
  std::vector<Reply> first_;
  std::size_t used_ = 0;
  Reply rest_;
};

// An STS-style XML error with the given status and code; the retry tests vary both to see which
// count as retryable.
Reply sts_error(unsigned status, const std::string& code) {
  return Reply().with_status(status).with_body("<ErrorResponse><Error><Code>" + code + "</Code><Message>scripted</Message></Error></ErrorResponse>");
}

// A raw reply with no bytes at all, which the retry tests count as a dropped connection.
Reply dropped() { return Reply().with_raw(""); }

using std::chrono::milliseconds;

TEST_F(ChainTest, EnvironmentComesFirst) {
  home.write(".aws/credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = S\n");
  // Both the environment and the credentials file hold keys, and the environment's keys win.
  auto c = resolve({{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "ENV");
  EXPECT_EQ(c->session_token.value_or(""), "T");
  // A key id without its secret is an error, not a reason to fall through to the file.
  auto half = resolve({{"AWS_ACCESS_KEY_ID", "ENV"}});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
}

TEST_F(ChainTest, ProfileKeysFromTheSelectedProfile) {
  home.write(".aws/credentials", "[default]\naws_access_key_id = D\naws_secret_access_key = S\n[work]\naws_access_key_id = W\naws_secret_access_key = S\naws_session_token = T\n");
  // With AWS_PROFILE unset, the default profile is read.
  auto d = resolve({});
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->access_key_id, "D");
  auto w = resolve({{"AWS_PROFILE", "work"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->access_key_id, "W");
  EXPECT_EQ(w->session_token.value_or(""), "T");
  // A named profile that does not exist is an error rather than a pass to the next source.
  auto missing = resolve({{"AWS_PROFILE", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "the profile \"nope\" named by AWS_PROFILE is not in the shared config files");
}

TEST_F(ChainTest, FileLocationsComeFromTheEnvironment) {
  // The config file marks profiles as [profile x], unlike the credentials file's bare [default].
  // AWS_CONFIG_FILE moves it out of HOME.
  std::string config = home.write("elsewhere-config", "[profile x]\naws_access_key_id = C\naws_secret_access_key = S\n");
  auto c = resolve({{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "x"}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "C");
}

TEST_F(ChainTest, MalformedFileStopsTheChain) {
  std::string path = home.write(".aws/config", "[default]\nregion us-east-1\n");
  auto c = resolve({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, CredentialsErrorKind::Invalid);
  EXPECT_EQ(c.error().text, "the shared config file \"" + path + "\" is malformed at line 2: expected \"[section]\" or \"name = value\"");
}

TEST_F(ChainTest, NothingConfiguredSaysWhereItLooked) {
  auto c = resolve({});
  ASSERT_FALSE(c);
  // NotLoaded means every source found nothing, and the text gives each source's reason in chain
  // order.
  EXPECT_EQ(c.error().kind, CredentialsErrorKind::NotLoaded);
  EXPECT_EQ(c.error().text,
            "no source gave credentials (the environment: AWS_ACCESS_KEY_ID is not set; the shared config files: the shared "
            "files have no default profile; web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set; the "
            "container endpoint: no container credential endpoint is configured; instance metadata: instance metadata is "
            "disabled by AWS_EC2_METADATA_DISABLED)");
}

TEST_F(ChainTest, CredentialProcess) {
  std::string good = home.write("good.sh",
                                "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"P\", \"SecretAccessKey\": \"S\", "
                                "\"SessionToken\": \"T\", \"Expiration\": \"2026-01-02T05:00:00Z\"}'\n", true);
  // This script's expiration lies before kNow, so its credentials count as expired.
  std::string expired = home.write("expired.sh",
                                   "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"P\", \"SecretAccessKey\": \"S\", "
                                   "\"Expiration\": \"2026-01-02T03:00:00Z\"}'\n", true);
  // Exits 3 after writing to stderr; only the exit status appears in the error.
  std::string failing = home.write("failing.sh", "#!/bin/sh\necho nope >&2\nexit 3\n", true);
  // Version 2 is refused even though the keys are present.
  std::string wrong = home.write("wrong.sh", "#!/bin/sh\necho '{\"Version\": 2, \"AccessKeyId\": \"P\", \"SecretAccessKey\": \"S\"}'\n", true);
  // good is invoked with an extra argument, so the setting must be run as a command with
  // arguments, not as a single path.
  home.write(".aws/config", "[profile good]\ncredential_process = " + good + " --flag\n[profile expired]\ncredential_process = " +
                                expired + "\n[profile failing]\ncredential_process = " + failing + "\n[profile wrong]\ncredential_process = " +
                                wrong + "\n");
  auto c = resolve({{"AWS_PROFILE", "good"}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "P");
  EXPECT_EQ(c->session_token.value_or(""), "T");
  EXPECT_EQ(c->expiry, std::chrono::system_clock::from_time_t(1767330000));  // 05:00:00Z

  const std::pair<const char*, const char*> failures[] = {
      {"expired", "the credentials from the credential_process expired at 2026-01-02T03:00:00Z"},
      {"failing", "the credential_process exited with status 3"},
      {"wrong", "the credential_process answered a document whose Version is not 1"},
  };
  for (const auto& [profile, message] : failures) {
    auto f = resolve({{"AWS_PROFILE", profile}});
    ASSERT_FALSE(f) << profile;
    EXPECT_EQ(f.error().text, message);
  }
}

TEST_F(ChainTest, AssumeRoleChainSignsWithTheSourceProfile) {
  // Answers only AssumeRole. A request signed with BASE's key gets HOP1; one signed with HOP1's
  // key and carrying its session token gets HOP2; anything else is refused.
  TestServer sts([](const ReceivedRequest& r) {
    if (r.body.find("Action=AssumeRole&") == std::string::npos) return Reply().with_status(400);
    auto auth = r.headers.find("authorization").value_or("");
    // The second hop is signed with what the first hop returned.
    if (auth.find("Credential=BASE/20260102/us-east-1/sts/aws4_request") != std::string::npos)
      return Reply().with_body(sts_answer("AssumeRole", "HOP1"));
    if (auth.find("Credential=HOP1/") != std::string::npos && r.headers.find("x-amz-security-token").value_or("") == "T-HOP1")
      return Reply().with_body(sts_answer("AssumeRole", "HOP2"));
    return Reply().with_status(403).with_body("<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>");
  });
  // top sources mid, and mid sources base, which has static keys, so two AssumeRole calls run from
  // the bottom up. loop-a and loop-b source each other, and orphan sources nothing.
  home.write(".aws/config",
             "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = S\n"
             "[profile mid]\nrole_arn = arn:aws:iam::111111111111:role/mid\nsource_profile = base\nrole_session_name = s1\n"
             "[profile top]\nrole_arn = arn:aws:iam::222222222222:role/top\nsource_profile = mid\nexternal_id = ext\n"
             "[profile loop-a]\nrole_arn = arn:a\nsource_profile = loop-b\n"
             "[profile loop-b]\nrole_arn = arn:b\nsource_profile = loop-a\n"
             "[profile orphan]\nrole_arn = arn:o\n");
  auto c = resolve({{"AWS_PROFILE", "top"}, {"AWS_ENDPOINT_URL_STS", sts.base_url()}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "HOP2");
  EXPECT_EQ(c->secret_access_key, "S-HOP2");
  EXPECT_EQ(c->session_token.value_or(""), "T-HOP2");
  auto seen = sts.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first call assumes mid's role with its session name, the ARN form-encoded.
  EXPECT_EQ(seen[0].body, "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111111111111%3Arole%2Fmid&RoleSessionName=s1");
  EXPECT_NE(seen[1].body.find("&ExternalId=ext"), std::string::npos);

  // The cycle and the orphan are caught from the config alone, so the request count stays at 2.
  auto loop = resolve({{"AWS_PROFILE", "loop-a"}, {"AWS_ENDPOINT_URL_STS", sts.base_url()}});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text, "the profiles form a source_profile cycle: loop-a -> loop-b -> loop-a");
  auto orphan = resolve({{"AWS_PROFILE", "orphan"}});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text, "the profile \"orphan\" has role_arn but neither source_profile, credential_source nor web_identity_token_file");
  EXPECT_EQ(sts.requests().size(), 2u);
}

TEST_F(ChainTest, StsRefusalIsAProviderError) {
  // Refuses every request.
  TestServer sts([](const ReceivedRequest&) {
    return Reply().with_status(403).with_body("<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error></ErrorResponse>");
  });
  // The default profile sources itself for keys, so one AssumeRole goes out, to AWS_ENDPOINT_URL
  // since no STS-specific endpoint is set.
  home.write(".aws/config", "[default]\nrole_arn = arn:r\nsource_profile = default\naws_access_key_id = A\naws_secret_access_key = S\n");
  auto c = resolve({{"AWS_ENDPOINT_URL", sts.base_url()}});
  ASSERT_FALSE(c);
  // A refusal from STS is a Provider error, set apart from Invalid configuration and NotLoaded.
  EXPECT_EQ(c.error().kind, CredentialsErrorKind::Provider);
  EXPECT_EQ(c.error().text, "STS AssumeRole failed with HTTP 403: AccessDenied: not allowed");
}

TEST_F(ChainTest, WebIdentityFromTheEnvironment) {
  TestServer sts([](const ReceivedRequest& r) {
    // A web identity call must carry the token from the file and no authorization header.
    bool ok = r.body.find("Action=AssumeRoleWithWebIdentity&") == 0 && r.body.find("&WebIdentityToken=jwt.token.here") != std::string::npos &&
              !r.headers.contains("authorization");
    return ok ? Reply().with_body(sts_answer("AssumeRoleWithWebIdentity", "WEB")) : Reply().with_status(400);
  });
  // The trailing newline in the token file must be gone before sending.
  std::string token = home.write("token", "jwt.token.here\n");
  auto c = resolve({{"AWS_WEB_IDENTITY_TOKEN_FILE", token}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"},
                    {"AWS_ROLE_SESSION_NAME", "sess"}, {"AWS_ENDPOINT_URL_STS", sts.base_url()}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "WEB");
  ASSERT_EQ(sts.requests().size(), 1u);
  EXPECT_NE(sts.requests()[0].body.find("&RoleSessionName=sess&"), std::string::npos);
}

TEST_F(ChainTest, SsoFromTheTokenCache) {
  // Answers only the expected account and role with the cached bearer token, and otherwise returns
  // 401.
  TestServer portal([](const ReceivedRequest& r) {
    if (r.target != "/federation/credentials?account_id=123456789012&role_name=Dev" ||
        r.headers.find("x-amz-sso_bearer_token").value_or("") != "cached-token")
      return Reply().with_status(401);
    return Reply().with_body(R"({"roleCredentials":{"accessKeyId":"SSO","secretAccessKey":"S","sessionToken":"T","expiration":1767330000000}})");
  });
  home.write(".aws/config",
             "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
             "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-east-1\n");
  // The cache file is named by the SHA-1 of the session name ("corp").
  std::string cache = ".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json";
  // Before the cache file exists, the error names the path it looked for and how to create it.
  auto missing = resolve({{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL_SSO", portal.base_url()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no cached SSO token at \"" + home.dir() + "/" + cache + "\"; run `aws sso login` to sign in");

  home.write(cache, R"({"accessToken":"cached-token","expiresAt":"2026-01-02T04:00:00Z"})");
  auto c = resolve({{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL_SSO", portal.base_url()}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "SSO");
  // The portal gives its expiration in milliseconds since the epoch: 1767330000000 becomes time_t
  // 1767330000.
  EXPECT_EQ(c->expiry, std::chrono::system_clock::from_time_t(1767330000));

  // A cached token whose expiresAt is before kNow is refused.
  home.write(cache, R"({"accessToken":"cached-token","expiresAt":"2026-01-02T03:00:00Z"})");
  auto expired = resolve({{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL_SSO", portal.base_url()}});
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().text.find("has expired; run `aws sso login` to sign in"), std::string::npos);
}

// Faults in what the sources hold are named at once, by source, without a request that could only
// fail and be retried, and without quoting the secret.
TEST_F(ChainTest, UnusableCachedTokensAndUnsendableSecretsAreNamedAtOnce) {
  std::atomic<int> asked{0};
  TestServer portal([&](const ReceivedRequest&) {
    ++asked;
    // Every answer carries a session token with a line break; only the case that reaches the
    // portal sees it.
    return Reply().with_body(R"({"roleCredentials":{"accessKeyId":"SSO","secretAccessKey":"S","sessionToken":"T\nX-Forged: 1"}})");
  });
  const std::string sso_config =
      "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-east-1\n";
  const std::string cache = ".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json";
  const std::string cache_path = "\"" + home.dir() + "/" + cache + "\"";
  const std::string unsendable = " holds a NUL or a line break, which no request can carry; correct the value where it is set";
  struct Case {
    const char* name;
    std::string config, credentials, cache_body;
    std::map<std::string, std::string> env;
    std::string message;
    int portal_requests;
  };
  // Each case gives the three files, the environment, the exact message and how many portal
  // requests it may make. The NUL case builds its credentials with an explicit length of 60, so
  // the NUL byte stays in the string instead of ending it.
  const std::vector<Case> cases = {
      {"an unreadable expiresAt", sso_config, "", R"({"accessToken":"tok","expiresAt":"next tuesday"})", {{"AWS_PROFILE", "dev"}},
       "the cached SSO token " + cache_path + " is malformed: its expiresAt is not a timestamp; run `aws sso login` to sign in", 0},
      {"a cached token with a line break", sso_config, "", R"({"accessToken":"tok\r\nX-Forged: 1","expiresAt":"2026-01-02T04:00:00Z"})",
       {{"AWS_PROFILE", "dev"}}, "the cached SSO token " + cache_path + unsendable, 0},
      {"role credentials with a line break", sso_config, "", R"({"accessToken":"tok","expiresAt":"2026-01-02T04:00:00Z"})",
       {{"AWS_PROFILE", "dev"}}, "the session token from the shared config files" + unsendable, 1},
      {"an environment session token", "", "", "", {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T\nU"}},
       "the session token from the environment" + unsendable, 0},
      {"a profile secret with NUL", "", std::string("[default]\naws_access_key_id = A\naws_secret_access_key = S\0X\n", 60), "", {},
       "the secret access key from the shared config files" + unsendable, 0},
      {"a container token", "", "", "", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", portal.base_url() + "/creds"},
                                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "tok\nX-Forged: 1"}},
       "AWS_CONTAINER_AUTHORIZATION_TOKEN" + unsendable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every file is rewritten for each case, an empty text leaving it empty, so no case sees an
    // earlier case's files.
    home.write(".aws/config", c.config);
    home.write(".aws/credentials", c.credentials);
    home.write(cache, c.cache_body);
    auto env = c.env;
    // The SSO endpoint is always the local portal, so any request that should not happen shows in
    // asked.
    env.emplace("AWS_ENDPOINT_URL_SSO", portal.base_url());
    asked = 0;
    auto got = resolve(env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialsErrorKind::Invalid);
    EXPECT_EQ(got.error().text, c.message);
    EXPECT_EQ(asked.load(), c.portal_requests);
    // No retry waits either: these cases are reported before or instead of a retry.
    EXPECT_TRUE(asked_waits().empty());
  }
}

TEST_F(ChainTest, ContainerEndpointWithToken) {
  // /expired answers without a token check; every other path needs the token read from the file.
  TestServer endpoint([](const ReceivedRequest& r) {
    if (r.target == "/expired") return Reply().with_body(R"({"AccessKeyId":"C","SecretAccessKey":"S","Token":"T","Expiration":"2026-01-01T00:00:00Z"})");
    if (r.headers.find("authorization").value_or("") != "secret-token") return Reply().with_status(401);
    return Reply().with_body(R"({"AccessKeyId":"C","SecretAccessKey":"S","Token":"T","Expiration":"2026-01-02T09:00:00Z"})");
  });
  std::string token = home.write("container-token", "secret-token\n");
  // The token comes from a file and loses its trailing newline.
  auto c = resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.base_url() + "/creds"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "C");
  auto expired = resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.base_url() + "/expired"}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text, "the credentials from the container credential endpoint expired at 2026-01-01T00:00:00Z");
  // A plain http URL to a host other than loopback is refused before any request, so the server
  // sees only the first two requests.
  auto plain_remote = resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}});
  ASSERT_FALSE(plain_remote);
  EXPECT_EQ(plain_remote.error().text, "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback host, not http://example.com/creds");
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST_F(ChainTest, InstanceMetadataWithASessionToken) {
  TestServer imds([](const ReceivedRequest& r) {
    // The session token must be asked for with PUT and a 21600-second TTL, and every later request
    // must carry it.
    if (r.method == "PUT" && r.target == "/latest/api/token" && r.headers.find("x-aws-ec2-metadata-token-ttl-seconds").value_or("") == "21600")
      return Reply().with_body("session-1");
    if (r.headers.find("x-aws-ec2-metadata-token").value_or("") != "session-1") return Reply().with_status(401);
    if (r.target == "/latest/meta-data/iam/security-credentials/") return Reply().with_body("my-role\n");
    if (r.target == "/latest/meta-data/iam/security-credentials/my-role")
      return Reply().with_body(R"({"Code":"Success","AccessKeyId":"I","SecretAccessKey":"S","Token":"T","Expiration":"2026-01-02T09:00:00Z"})");
    return Reply().with_status(404);
  });
  std::map<std::string, std::string> vars{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}, {"AWS_EC2_METADATA_DISABLED", "false"}};
  // One token request, one role list and one role's credentials make three requests.
  auto c = resolve(vars);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "I");
  EXPECT_EQ(imds.requests().size(), 3u);
  // The disable flag matches without regard to case, so TRUE turns metadata off and no request
  // follows.
  vars["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  EXPECT_FALSE(resolve(vars));
  EXPECT_EQ(imds.requests().size(), 3u);
}

TEST_F(ChainTest, AProfileThatOnlyConfiguresPassesTheChainOn) {
  TestServer endpoint([](const ReceivedRequest&) {
    return Reply().with_body(R"({"AccessKeyId":"C","SecretAccessKey":"S","Token":"T","Expiration":"2026-01-02T09:00:00Z"})");
  });
  // default sets only region and output, and sso-only names an SSO session with no account or
  // role. Neither gives credentials, so the chain goes on to the container endpoint.
  home.write(".aws/config", "[default]\nregion = us-east-1\noutput = json\n[profile sso-only]\nsso_session = corp\n");
  for (const char* profile : {"", "default", "sso-only"}) {
    std::map<std::string, std::string> vars{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.base_url() + "/creds"}};
    // An empty name leaves AWS_PROFILE unset.
    if (*profile) vars["AWS_PROFILE"] = profile;
    auto c = resolve(vars);
    ASSERT_TRUE(c) << profile << ": " << c.error().text;
    EXPECT_EQ(c->access_key_id, "C");
  }
  auto nothing = resolve({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, CredentialsErrorKind::NotLoaded);
  // With nothing else configured, the default profile's reason is that it sets no credentials.
  EXPECT_NE(nothing.error().text.find("the shared config files: the profile \"default\" sets no credentials; web identity: "), std::string::npos)
      << nothing.error().text;
}

TEST_F(ChainTest, ASourceProfileWithoutCredentialsIsAnError) {
  home.write(".aws/config", "[profile base]\nregion = us-east-1\n[profile app]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = base\n");
  // The blank key variables count as unset, so only base's settings decide. base, with just a
  // region, is an error, not a pass to the next source.
  auto c = resolve({{"AWS_PROFILE", "app"}, {"AWS_ACCESS_KEY_ID", " "}, {"AWS_SECRET_ACCESS_KEY", "\t"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, CredentialsErrorKind::Invalid);
  EXPECT_EQ(c.error().text, "the profile \"base\" has no credentials: no keys, role_arn, SSO settings or credential_process");
}

TEST_F(ChainTest, ACredentialSourceThatGivesNothingIsTheProfilesError) {
  // Every later source of the chain would answer: none may be asked in the profile's place.
  TestServer sts([](const ReceivedRequest&) { return Reply().with_body(sts_answer("AssumeRoleWithWebIdentity", "OTHER")); });
  // Metadata hands out a session token but has no role: 404 for the role list.
  TestServer imds([](const ReceivedRequest& r) {
    if (r.target == "/latest/api/token") return Reply().with_body("t");
    return Reply().with_status(404);
  });
  std::string token = home.write("token", "jwt");
  home.write(".aws/config",
             "[profile env]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Environment\n"
             "[profile imds]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Ec2InstanceMetadata\n"
             "[profile ecs]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = EcsContainer\n");
  // The named source's failure becomes the profile's Invalid error, with the source's own reason
  // appended.
  const std::pair<const char*, const char*> cases[] = {
      {"env", "the profile \"env\" names credential_source Environment, which gave no credentials: AWS_ACCESS_KEY_ID is not set"},
      {"imds", "the profile \"imds\" names credential_source Ec2InstanceMetadata, which gave no credentials: the instance has no IAM role"},
      {"ecs", "the profile \"ecs\" names credential_source EcsContainer, which gave no credentials: no container credential endpoint is configured"},
  };
  for (const auto& [profile, message] : cases) {
    auto c = resolve({{"AWS_PROFILE", profile}, {"AWS_WEB_IDENTITY_TOKEN_FILE", token}, {"AWS_ROLE_ARN", "arn:aws:iam::2:role/other"},
                      {"AWS_ENDPOINT_URL_STS", sts.base_url()}, {"AWS_EC2_METADATA_DISABLED", "false"},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()}});
    ASSERT_FALSE(c) << profile;
    EXPECT_EQ(c.error().kind, CredentialsErrorKind::Invalid) << profile;
    EXPECT_EQ(c.error().text, message);
  }
  // STS is never asked, though web identity is fully configured.
  EXPECT_EQ(sts.requests().size(), 0u);
  EXPECT_EQ(imds.requests().size(), 2u);  // one token, one role lookup: asked once, for the "imds" profile
}

// One retry scenario: the replies given before good ones, whether the call resolves, the requests
// the server sees and the waits the retry asks for.
struct RetryCase {
  const char* what;
  std::vector<Reply> first;
  bool resolves;
  std::size_t requests;
  std::vector<milliseconds> waits;
};

TEST_F(ChainTest, AssumeRoleRetriesWhatARetryCanMend) {
  // default assumes a role from base's static keys, so STS is asked once per attempt.
  home.write(".aws/config", "[default]\nrole_arn = arn:r\nsource_profile = base\n[profile base]\naws_access_key_id = A\naws_secret_access_key = S\n");
  const Reply good = Reply().with_body(sts_answer("AssumeRole", "ROLE"));
  // 5xx statuses, 429, a Throttling code and a dropped connection are retried, while 403 and other
  // 400s are final. Waits start at 500 ms with the unit fixed at 0.5 and then double. Three
  // attempts are the most: the third failure ends the call after two waits.
  const RetryCase cases[] = {
      {"a 503", {sts_error(503, "ServiceUnavailable")}, true, 2, {milliseconds(500)}},
      {"throttling by status", {sts_error(429, "Whatever")}, true, 2, {milliseconds(500)}},
      {"throttling by code", {sts_error(400, "Throttling")}, true, 2, {milliseconds(500)}},
      {"a dropped connection", {dropped()}, true, 2, {milliseconds(500)}},
      {"two faults, the waits doubling", {sts_error(500, "InternalFailure"), sts_error(502, "BadGateway")}, true, 3,
       {milliseconds(500), milliseconds(1000)}},
      {"three faults end the call", {sts_error(503, "A"), sts_error(503, "B"), sts_error(503, "C")}, false, 3,
       {milliseconds(500), milliseconds(1000)}},
      {"a refusal is final", {sts_error(403, "AccessDenied")}, false, 1, {}},
      {"so is a bad request", {sts_error(400, "ValidationError")}, false, 1, {}},
  };
  for (const RetryCase& c : cases) {
    // A new script and server per case, so each case starts at the first reply and zero requests.
    Script script(c.first, good);
    TestServer sts([&script](const ReceivedRequest&) { return script.next(); });
    auto got = resolve({{"AWS_ENDPOINT_URL_STS", sts.base_url()}});
    EXPECT_EQ(bool(got), c.resolves) << c.what << ": " << (got ? "" : got.error().text);
    EXPECT_EQ(sts.requests().size(), c.requests) << c.what;
    EXPECT_EQ(asked_waits(), c.waits) << c.what;
    // When all three attempts fail, the error is the last reply's, with code C.
    if (!got && c.requests == 3) {
      EXPECT_EQ(got.error().text, "STS AssumeRole failed with HTTP 503: C: scripted");
    }
  }
}

TEST_F(ChainTest, WebIdentityRetriesAnUnreachableIdentityProvider) {
  // A 400 with IDPCommunicationError is retried, unlike other 400s.
  Script script({sts_error(400, "IDPCommunicationError")}, Reply().with_body(sts_answer("AssumeRoleWithWebIdentity", "WEB")));
  TestServer sts([&script](const ReceivedRequest&) { return script.next(); });
  // The surrounding spaces and newline are stripped, so no encoded newline reaches the body.
  std::string token = home.write("token", "  jwt \n");
  home.write(".aws/config", "[default]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = " + token + "\n");
  auto c = resolve({{"AWS_ENDPOINT_URL_STS", sts.base_url()}});
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(sts.requests().size(), 2u);
  EXPECT_NE(sts.requests()[1].body.find("&WebIdentityToken=jwt"), std::string::npos);  // trimmed, as from the environment
  EXPECT_EQ(sts.requests()[1].body.find("%0A"), std::string::npos);
}

TEST_F(ChainTest, TheContainerEndpointRetriesFaults) {
  // A 503, then a dropped connection, then an answer: two retries with waits of 500 and 1000 ms.
  Script script({Reply().with_status(503), dropped()},
                Reply().with_body(R"({"AccessKeyId":"C","SecretAccessKey":"S","Expiration":"2026-01-02T09:00:00Z"})"));
  TestServer endpoint([&script](const ReceivedRequest&) { return script.next(); });
  auto c = resolve({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", endpoint.base_url() + "/creds"}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(endpoint.requests().size(), 3u);
  EXPECT_EQ(asked_waits(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

TEST_F(ChainTest, SsoRetriesThrottlingButNotARefusal) {
  home.write(".aws/config",
             "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
             "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-east-1\n");
  home.write(".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json",
             R"({"accessToken":"cached-token","expiresAt":"2026-01-02T04:00:00Z"})");
  const Reply good = Reply().with_body(R"({"roleCredentials":{"accessKeyId":"SSO","secretAccessKey":"S","sessionToken":"T","expiration":1767330000000}})");
  // A 429 is retried once, while a 401 is final with no wait.
  const RetryCase cases[] = {
      {"throttled", {Reply().with_status(429).with_body(R"({"message":"slow down"})")}, true, 2, {milliseconds(500)}},
      {"refused", {Reply().with_status(401).with_body(R"({"message":"no"})")}, false, 1, {}},
  };
  for (const RetryCase& c : cases) {
    Script script(c.first, good);
    TestServer portal([&script](const ReceivedRequest&) { return script.next(); });
    auto got = resolve({{"AWS_PROFILE", "dev"}, {"AWS_ENDPOINT_URL_SSO", portal.base_url()}});
    EXPECT_EQ(bool(got), c.resolves) << c.what;
    EXPECT_EQ(portal.requests().size(), c.requests) << c.what;
    EXPECT_EQ(asked_waits(), c.waits) << c.what;
  }
}

TEST_F(ChainTest, InstanceMetadataAttemptsComeFromTheSettings) {
  // Each request kind fails first as scripted; the token request is the first of all.
  auto serve = [](Script& token, Script& creds) {
    return [&token, &creds](const ReceivedRequest& r) {
      if (r.target == "/latest/api/token") return token.next();
      if (r.target == "/latest/meta-data/iam/security-credentials/") return Reply().with_body("role");
      return creds.next();
    };
  };
  const Reply ok_token = Reply().with_body("t");
  const Reply ok_creds = Reply().with_body(R"({"AccessKeyId":"I","SecretAccessKey":"S","Expiration":"2026-01-02T09:00:00Z"})");
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* config;
    std::vector<Reply> token, creds;
    std::optional<std::string> error;  // nothing when credentials resolve
    std::vector<milliseconds> waits;
  };
  // Attempts are counted per request. In the first case the token fails twice (waits of 50 and 100
  // ms) and the credentials once, whose retry starts again at 50. Unset means three attempts, the
  // file's setting applies when the variable is absent, and the variable wins over the file.
  // Settings that are not whole numbers above 0 are errors.
  const Case cases[] = {
      {"unset: three attempts", {}, "", {Reply().with_status(500), dropped()}, {Reply().with_status(503)}, std::nullopt,
       {milliseconds(50), milliseconds(100), milliseconds(50)}},
      {"unset: no fourth", {}, "", {}, {Reply().with_status(500), Reply().with_status(500), Reply().with_status(500)},
       "the instance metadata service answered HTTP 500 for the role's credentials", {milliseconds(50), milliseconds(100)}},
      {"a 4xx is an answer", {}, "", {Reply().with_status(403)}, {}, "the instance metadata service refused a session token with HTTP 403", {}},
      {"the file's setting", {}, "[default]\nmetadata_service_num_attempts = 1\n", {}, {Reply().with_status(500)},
       "the instance metadata service answered HTTP 500 for the role's credentials", {}},
      {"the variable before the file", {{"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "4"}}, "[default]\nmetadata_service_num_attempts = 1\n", {},
       {Reply().with_status(500), Reply().with_status(500), Reply().with_status(500)}, std::nullopt,
       {milliseconds(50), milliseconds(100), milliseconds(200)}},
      {"a setting that is not a number", {{"AWS_METADATA_SERVICE_NUM_ATTEMPTS", "three"}}, "", {}, {},
       "AWS_METADATA_SERVICE_NUM_ATTEMPTS must be a whole number above 0, not \"three\"", {}},
      {"nor is zero", {}, "[default]\nmetadata_service_timeout = 0\n", {}, {},
       "metadata_service_timeout must be a whole number above 0, not \"0\"", {}},
  };
  for (const Case& c : cases) {
    Script token(c.token, ok_token), creds(c.creds, ok_creds);
    TestServer imds(serve(token, creds));
    home.write(".aws/config", c.config);
    auto vars = c.vars;
    // Every case turns metadata on and points it at this case's server.
    vars["AWS_EC2_METADATA_DISABLED"] = "false";
    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.base_url();
    auto got = resolve(vars);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text, *c.error) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what << ": " << got.error().text;
    }
    EXPECT_EQ(asked_waits(), c.waits) << c.what;
  }
}

TEST_F(ChainTest, InstanceMetadataTimeoutComesFromTheSettings) {
  // The first credentials answer arrives after 1.5 s, past the 1 s timeout, and the retry gets the
  // good answer.
  Script creds({Reply().with_delay(milliseconds(1500)).with_body("late")},
               Reply().with_body(R"({"AccessKeyId":"I","SecretAccessKey":"S","Expiration":"2026-01-02T09:00:00Z"})"));
  TestServer imds([&creds](const ReceivedRequest& r) {
    if (r.target == "/latest/api/token") return Reply().with_body("t");
    if (r.target == "/latest/meta-data/iam/security-credentials/") return Reply().with_body("role");
    return creds.next();
  });
  // The timeout value has spaces around it, and they must be trimmed.
  auto got = resolve({{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.base_url()},
                      {"AWS_METADATA_SERVICE_TIMEOUT", " 1 "}});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(imds.requests().size(), 4u);  // the slow answer was given up after 1 s and asked again
}

TEST_F(ChainTest, BlankVariablesCountAsUnset) {
  home.write(".aws/credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = S\n");
  // Whitespace-only variables count as unset: the environment step passes and AWS_PROFILE falls
  // back to default.
  auto c = resolve({{"AWS_ACCESS_KEY_ID", "  "}, {"AWS_SECRET_ACCESS_KEY", "\t"}, {"AWS_PROFILE", " "}});
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "FILE");
}

// Numbers its answers K1, K2 and so on, so a caller can tell whether the inner provider was asked
// again. Every answer carries the expiry given at construction.
class CountingProvider final : public CredentialsProvider {
 public:
  explicit CountingProvider(std::optional<SystemTime> expiry) : expiry_(expiry) {}
  boost::asio::awaitable<CredentialsResult<Credentials>> provide() override {
    int n = ++calls;
    co_return Credentials{"K" + std::to_string(n), "S", std::nullopt, expiry_};
  }
  std::atomic<int> calls{0};

 private:
  std::optional<SystemTime> expiry_;
};

TEST(CachingProvider, ServesFromTheCacheUntilShortlyBeforeExpiry) {
  IoThreads io;
  SystemTime now = kNow;
  // Credentials expire 30 minutes after kNow and are refreshed 5 minutes early. At +24 minutes,
  // six remain and the cache answers; at +25, exactly five remain and the inner provider is asked
  // again.
  auto inner = std::make_shared<CountingProvider>(kNow + std::chrono::minutes(30));
  // The clock reads the local now, so the test moves time by assigning to it.
  auto cached = caching_provider(inner, std::chrono::minutes(5), [&now] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(io.run(cached->provide())->access_key_id, "K1");
  now = kNow + std::chrono::minutes(24);
  EXPECT_EQ(io.run(cached->provide())->access_key_id, "K1");
  now = kNow + std::chrono::minutes(25);
  EXPECT_EQ(io.run(cached->provide())->access_key_id, "K2");
  EXPECT_EQ(inner->calls.load(), 2);

  // Credentials without an expiry are fetched once and kept.
  auto forever = std::make_shared<CountingProvider>(std::nullopt);
  auto kept = caching_provider(forever, std::chrono::minutes(5));
  EXPECT_TRUE(io.run(kept->provide()));
  EXPECT_TRUE(io.run(kept->provide()));
  EXPECT_EQ(forever->calls.load(), 1);
}

TEST(DefaultChain, AnUnreadableCaBundleIsRefused) {
  IoThreads io;
  // The chain's own construction reads AWS_CA_BUNDLE and fails there, before any credentials are
  // asked for.
  auto chain = default_credentials_chain(io.executor(), "us-east-1",
                                         Environment::from_map({{"AWS_CA_BUNDLE", "/nonexistent/bundle.pem"}, {"HOME", "/nonexistent"}}));
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().kind, CredentialsErrorKind::Invalid);
  // rfind at position 0 checks that the text begins with this prefix; the reason after the colon
  // is left open.
  EXPECT_EQ(chain.error().text.rfind("could not load the CA bundle \"/nonexistent/bundle.pem\": ", 0), 0u);
}

}  // namespace
}  // namespace zz::aws

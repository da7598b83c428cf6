// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, running on its own thread.
// Each request is answered by the handler's Reply; the server counts connections and keeps every
// request it read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/headers.hpp"

namespace zz::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  zz::net::Headers headers;
  std::string body;
  std::string sni;     // the TLS server name the client sent, if any
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};       // before the head
  std::chrono::milliseconds body_delay{0};  // between the head and the body
  bool chunked = false;
  bool close = false;   // answer with "Connection: close" and close
  bool drop = false;    // close after answering without saying so
  std::optional<std::string> raw;  // bytes sent instead of a formed answer

  // Chained setters: g++ 12 warns about designated initializers that leave members out.
  Reply& with_status(unsigned s) { status = s; return *this; }
  Reply& with_header(std::string n, std::string v) { headers.emplace_back(std::move(n), std::move(v)); return *this; }
  Reply& with_body(std::string b) { body = std::move(b); return *this; }
  Reply& with_delay(std::chrono::milliseconds d) { delay = d; return *this; }
  Reply& with_body_delay(std::chrono::milliseconds d) { body_delay = d; return *this; }
  Reply& with_chunked(bool c = true) { chunked = c; return *this; }
  Reply& with_close() { close = true; return *this; }
  Reply& with_drop() { drop = true; return *this; }
  Reply& with_raw(std::string r) { raw = std::move(r); return *this; }
};

class TestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;
    std::string key_file;
  };
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  TestServer(Options options, Handler handler);
  explicit TestServer(Handler handler) : TestServer(Options{}, std::move(handler)) {}
  ~TestServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." with the given host name in place of the address.
  std::string base_url(const std::string& host = "127.0.0.1") const;
  int connections() const;
  int closed_connections() const;
  std::vector<ReceivedRequest> requests() const;
  // Blocks until at least n connections have ended on the server's side.
  void wait_closed(int n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fixture directory of these tests (certificates).
std::string fixture(const std::string& name);

}  // namespace zz::testing

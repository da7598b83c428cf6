#include "test_server.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zz::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct TestServer::Impl {
  Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)), ssl_ctx(asio::ssl::context::tls_server), acceptor(io) {}
  Options options;
  Handler handler;
  asio::io_context io;
  asio::ssl::context ssl_ctx;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int connections = 0;
  int closed = 0;
  std::vector<ReceivedRequest> requests;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int id, std::string sni) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();
      ReceivedRequest received{std::string(req.method_string()), std::string(req.target()), {}, req.body(), sni, id};
      for (const auto& f : req) received.headers.add(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lock(mutex);
        requests.push_back(received);
      }
      Reply reply = handler(received);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.raw) {
        co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = reply.body;
      if (reply.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      res.keep_alive(!reply.close && req.keep_alive());
      http::response_serializer<http::string_body> sr{res};
      auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      if (reply.body_delay.count() > 0) {
        timer.expires_after(reply.body_delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [bec, bn] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      if (bec || reply.close || reply.drop || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    int id;
    {
      std::lock_guard lock(mutex);
      id = ++connections;
    }
    // Heads and bodies leave in separate writes: without this, a kept connection's second answer
    // waits for the client's delayed acknowledgement of the first.
    boost::system::error_code no_delay_failed;
    socket.set_option(tcp::no_delay(true), no_delay_failed);
    if (options.tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_ctx);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(stream, id, name ? name : "");
      }
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    } else {
      co_await serve(socket, id, "");
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

TestServer::TestServer(Options options, Handler handler) : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  if (impl_->options.tls) {
    impl_->ssl_ctx.use_certificate_chain_file(impl_->options.cert_file);
    impl_->ssl_ctx.use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::base_url(const std::string& host) const {
  return (impl_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int TestServer::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestServer::wait_closed(int n) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->closed >= n; });
}

std::string fixture(const std::string& name) { return std::string(ZZ_NET_FIXTURES) + "/" + name; }

}  // namespace zz::testing

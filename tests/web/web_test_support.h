#pragma once
// Fixtures for the web layer tests: a WebApp running on its own thread on a
// loopback port, and blocking HTTP and WebSocket clients built on Beast with a
// time-out on every operation, so a server fault fails a test, never hangs it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/wait_until.h"
#include "web/web_app.h"

namespace web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto kClientTimeout = 10s;

// A WebApp on 127.0.0.1 with a free port, serving from construction until
// destruction. `setup` registers routes before Run().
class RunningApp {
 public:
  explicit RunningApp(const std::function<void(WebApp&)>& setup = {}) {
    app_.SetPort(0);
    app_.SetBindAddress("127.0.0.1");
    app_.SetLogLevel(LogLevel::Warning);
    if (setup) setup(app_);
    thread_ = std::thread([this] {
      try {
        app_.Run();
      } catch (const std::exception& e) {
        runError_ = e.what();
      }
    });
    if (!app_.WaitUntilListening(10000)) ADD_FAILURE() << "server did not listen: " << runError_;
  }
  ~RunningApp() { Stop(); }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  void Stop() {
    app_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return app_.BoundPort(); }
  WebApp& App() { return app_; }

 private:
  WebApp app_;
  std::thread thread_;
  std::string runError_;
};

// Runs one asynchronous operation on the client's own io_context to its end.
class ClientBase {
 protected:
  template <typename Start>
  error_code RunOp(beast::tcp_stream& stream, Start&& start) {
    error_code result = asio::error::would_block;
    stream.expires_after(kClientTimeout);
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
};

// One HTTP/1.1 connection that may carry several requests.
class HttpClient : ClientBase {
 public:
  explicit HttpClient(uint16_t port) : stream_(ioc_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    const error_code ec =
        RunOp(stream_, [&](auto handler) { stream_.async_connect(endpoint, handler); });
    if (ec) throw std::runtime_error("connect failed: " + ec.message());
  }

  using Response = http::response<http::string_body>;

  Response Send(http::verb method, const std::string& target, std::string body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty() || method == http::verb::post || method == http::verb::put) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    error_code ec = RunOp(stream_, [&](auto handler) { http::async_write(stream_, req, handler); });
    if (ec) throw std::runtime_error("write failed: " + ec.message());
    return Read(method == http::verb::head);
  }

  Response Get(const std::string& target) { return Send(http::verb::get, target); }

  void WriteRaw(const std::string& bytes) {
    error_code ec = RunOp(stream_, [&](auto handler) {
      asio::async_write(stream_, asio::buffer(bytes), handler);
    });
    if (ec) throw std::runtime_error("write failed: " + ec.message());
  }

  Response Read(bool headOnly = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(headOnly);
    error_code ec =
        RunOp(stream_, [&](auto handler) { http::async_read(stream_, buffer_, parser, handler); });
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    return parser.release();
  }

  // Bytes that arrived and wait to be read, without waiting for more.
  std::size_t Available() { return stream_.socket().available(); }

  // True when the server closed the connection (EOF or reset) within the time-out.
  bool ClosedByPeer() {
    char byte = 0;
    error_code ec = RunOp(stream_, [&](auto handler) {
      stream_.async_read_some(asio::buffer(&byte, 1), handler);
    });
    return ec && ec != beast::error::timeout;
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// A WebSocket client on its own connection.
class WsClient : ClientBase {
 public:
  // Throws when the connection or the upgrade fails.
  WsClient(uint16_t port, const std::string& target) : ws_(ioc_) {
    auto& stream = beast::get_lowest_layer(ws_);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    error_code ec = RunOp(stream, [&](auto handler) { stream.async_connect(endpoint, handler); });
    if (ec) throw std::runtime_error("connect failed: " + ec.message());
    ec = RunOp(stream, [&](auto handler) {
      ws_.async_handshake(upgrade_, "127.0.0.1", target, handler);
    });
    if (ec) throw std::runtime_error("handshake failed: " + ec.message());
  }

  const websocket::response_type& UpgradeResponse() const { return upgrade_; }

  void Send(const std::string& data, bool binary = false) {
    ws_.binary(binary);
    error_code ec = RunOp(beast::get_lowest_layer(ws_), [&](auto handler) {
      ws_.async_write(asio::buffer(data), handler);
    });
    if (ec) throw std::runtime_error("send failed: " + ec.message());
  }

  struct Message {
    error_code error;
    std::string data;
    bool binary = false;
  };
  Message Receive() {
    beast::flat_buffer buffer;
    Message message;
    message.error = RunOp(beast::get_lowest_layer(ws_), [&](auto handler) {
      ws_.async_read(buffer, handler);
    });
    message.data = beast::buffers_to_string(buffer.data());
    message.binary = ws_.got_binary();
    return message;
  }

  // Reads on into the message being received, at most `into`'s size, so that
  // a large message can be checked piece by piece without holding it.
  struct Part {
    error_code error;
    std::size_t size = 0;
    bool last = false;  // the message is whole with this part
  };
  Part ReceivePart(asio::mutable_buffer into) {
    Part part;
    part.error = RunOp(beast::get_lowest_layer(ws_), [&](auto handler) {
      ws_.async_read_some(into, [&part, handler](error_code ec, std::size_t n) mutable {
        part.size = n;
        handler(ec);
      });
    });
    part.last = ws_.is_message_done();
    return part;
  }

  void Close(uint16_t code, const std::string& reason) {
    RunOp(beast::get_lowest_layer(ws_), [&](auto handler) {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      handler);
    });
  }

  websocket::close_reason CloseReason() const { return ws_.reason(); }
  websocket::stream<beast::tcp_stream>& Stream() { return ws_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type upgrade_;
};

using test_support::WaitUntil;
// How long a web test waits for what should come at once.
inline constexpr std::chrono::milliseconds kWait = 10s;

}  // namespace web::test

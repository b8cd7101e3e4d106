// The web layer's request and WebSocket handling, through the server's own
// entry: a real WebApp with the service's routes and handlers on a loopback
// port takes the input over a socket.
//
// Input: mode byte (even: the rest is raw HTTP bytes; odd: the target first
// makes a WebSocket upgrade to "/ws" and the rest is the client's frames),
// chunk byte (0: one write; n: writes of 1 to n bytes), then the bytes.
// After the last byte the client half-closes and reads what comes back.
//
// Checks: whatever comes back on a plain connection is HTTP; the upgrade is
// accepted; no answer carries a file from outside the static folder; and
// after every input a fresh connection still gets its answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "tests/fuzz/fuzz_service.h"
#include "tests/fuzz/fuzz_support.h"
#include "web/web_app.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using fuzz::Require;

// The content of the file beside the static folder: random per run, so that
// no input can hold it (a fixed text in the binary is found by the fuzzer and
// echoed back by the catch-all).
const std::string& Secret() {
  static const std::string secret = [] {
    std::random_device random;
    std::string text = "outside-static-";
    for (int i = 0; i < 4; ++i) text += std::to_string(random());
    return text;
  }();
  return secret;
}
constexpr const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client's close frame with code 1000 (masked with a zero key).
const std::string kCloseFrame("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);

// The server under test with the service's routes: the WebSocket hub on
// "/ws", the API on "/usbvideoctrl", the camera path forwarding as the
// catch-all; and a static folder beside a file that must never be served.
class Server {
 public:
  Server() {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / "vantrel_web_fuzz";
    fs::create_directories(root / "static" / "sub");
    std::ofstream(root / "secret.txt") << Secret();
    std::ofstream(root / "static" / "index.html") << "<html>panel</html>";
    std::ofstream(root / "static" / "sub" / "app.js") << "var x = 1;";

    app_.SetPort(0);
    app_.SetBindAddress("127.0.0.1");
    app_.SetLogLevel(web::LogLevel::Critical);
    app_.SetStaticDirectory((root / "static").string());
    web::Timeouts limits;
    limits.request = 300ms;
    limits.idle = 300ms;
    limits.write = 300ms;
    limits.webSocketWrite = 300ms;
    app_.SetTimeouts(limits);
    // The service's own routes and handlers.
    app_.WebSocket("/ws", service_.hub.Handlers());
    app_.Route("/usbvideoctrl", [this](const web::Request& request, web::Response& response) {
      service_.api.HandleUsbVideoCtrl(request, response);
    });
    app_.CatchAll([this](const web::Request& request, web::Response& response) {
      service_.api.HandleCatchAll(request, response);
    });
    thread_ = std::thread([this] { app_.Run(); });
    Require(app_.WaitUntilListening(10000), "the server listens");
  }
  ~Server() {
    app_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return app_.BoundPort(); }

 private:
  fuzz::FuzzService service_{[](const std::string&) {}, 64, true};  // outlives the server's handlers
  web::WebApp app_;
  std::thread thread_;
};

// One client connection; every operation ends within its time limit.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    connected_ = !Run(5s, [&](auto done) { stream_.async_connect(endpoint, done); });
    // Small writes leave at once instead of waiting for the peer's delayed ACK.
    error_code ignored;
    if (connected_) stream_.socket().set_option(tcp::no_delay(true), ignored);
  }
  bool Connected() const { return connected_; }

  // After a failed write (the server closed) every later one fails at once:
  // the stream may not complete another write on that socket.
  bool Write(const std::string& bytes) {
    if (writeFailed_) return false;
    writeFailed_ = !!Run(2s, [&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
    return !writeFailed_;
  }
  void HalfClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Reads until the peer closes, `until` appears, or the time runs out.
  std::string Read(std::chrono::milliseconds limit, const std::string& until = {}) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && received.find(until) != std::string::npos) break;
      size_t got = 0;
      const error_code ec = Run(end - std::chrono::steady_clock::now(), [&](auto done) {
        stream_.async_read_some(asio::buffer(chunk), [&got, done](error_code e, size_t n) {
          got = n;
          done(e);
        });
      });
      received.append(chunk, got);
      if (ec) break;
    }
    return received;
  }

 private:
  template <typename Start>
  error_code Run(std::chrono::steady_clock::duration limit, Start&& start) {
    error_code result = asio::error::would_block;
    stream_.expires_after(limit);
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
  beast::tcp_stream stream_;
  bool connected_ = false;
  bool writeFailed_ = false;
};

Server& TheServer() {
  static Server server;
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietDiagLog(), true);
  (void)quiet;
  Server& server = TheServer();
  fuzz::Reader input(data, size);
  const bool webSocket = (input.Byte() & 1) != 0;
  const unsigned chunk = input.Byte();
  const std::string bytes = input.Rest();

  {
    Client client(server.Port());
    Require(client.Connected(), "the server accepts a connection");
    std::string received;
    if (webSocket) {
      Require(client.Write(kUpgrade), "the upgrade request is taken");
      // The greeting shows that the open handler has run before the input.
      received = client.Read(5s, "\"type\":\"connected\"}");
      Require(received.rfind("HTTP/1.1 101 ", 0) == 0, "the upgrade to /ws is accepted");
      Require(received.find("\"type\":\"connected\"}") != std::string::npos, "a new client is greeted");
    }
    // A peer that stops reading may make a write fail; what came back is still checked.
    fuzz::FeedInPieces(bytes, chunk, static_cast<uint32_t>(size), [&client](const uint8_t* piece, size_t length) {
      return client.Write(std::string(reinterpret_cast<const char*>(piece), length));
    });
    // A close frame after whole frames lets the server finish their answers
    // before it closes; after a torn frame it is more bytes of that frame.
    if (webSocket) client.Write(kCloseFrame);
    client.HalfClose();
    const std::string answer = client.Read(2s);
    if (!webSocket && !answer.empty()) Require(answer.rfind("HTTP/1.", 0) == 0, "a plain connection gets HTTP");
    received += answer;
    Require(received.find(Secret()) == std::string::npos, "no file from outside the static folder");
  }

  Client probe(server.Port());
  Require(probe.Connected(), "the server still accepts connections");
  Require(probe.Write("GET /usbvideoctrl?action=devices HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n"),
          "the API request is taken");
  const std::string reply = probe.Read(5s);
  Require(reply.rfind("HTTP/1.1 200 ", 0) == 0 && reply.find("\"success\":true") != std::string::npos,
          "a fresh connection still gets its answer");
  return 0;
}

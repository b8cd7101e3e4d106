#pragma once
// The service's HTTP and WebSocket server: exact-path routes, a catch-all, one
// WebSocket route, the "/static/<path>" file route, HEAD and OPTIONS answered
// by the server itself.
//
// Threads: Run() makes the calling thread the I/O thread (accept, reads,
// writes, signals, timers) and starts one handler thread. Every route handler
// and every WebSocket handler runs on that handler thread, one at a time; a
// handler that blocks holds up the other handlers but not accepting or reading.
// Stop() may be called from any thread, also from a handler. SIGINT and SIGTERM
// stop the server while Run() is active.
//
// No Boost type appears here: the implementation lives in web/*.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

// One HTTP request as a handler sees it. Lives for the handler call only.
class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target, undecoded ("/a%20b?x=1")
  std::string path;    // the target up to "?", percent-decoded
  std::string query;   // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Case-insensitive header lookup; nullptr when absent.
  const std::string* Header(std::string_view name) const;
  // Decoded value of a query key ('+' and %XX decoded); std::nullopt when the
  // key is absent. A key given without '=' is present with an empty value.
  std::optional<std::string> Query(std::string_view key) const;
};

class Response {
 public:
  Response() = default;
  explicit Response(int statusCode, std::string bodyText = {})
      : status(statusCode), body(std::move(bodyText)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces an earlier value of the same header (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  const std::string* Header(std::string_view name) const;
};

// A WebSocket client. Shared by the server and the handlers; every member may
// be called from any thread, also after the peer has gone (then a no-op).
// Sends are queued and written one at a time in order.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string data) = 0;
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual std::string RemoteAddress() const = 0;
};

struct WebSocketHandlers {
  std::function<void(WebSocketConnection&)> onOpen;
  // reason and code of the close; code 1006 when the connection just dropped.
  std::function<void(WebSocketConnection&, const std::string& reason, uint16_t code)> onClose;
  std::function<void(WebSocketConnection&, const std::string& data, bool isBinary)> onMessage;
};

// Time limits of a connection. Each must be positive.
struct Timeouts {
  // From the first byte of a request (or of a WebSocket upgrade) to its end;
  // then 408 and close.
  std::chrono::milliseconds request{30000};
  // A keep-alive connection waiting for its next request; then close.
  std::chrono::milliseconds idle{60000};
  // An HTTP response that the peer does not take; then close.
  std::chrono::milliseconds write{30000};
  // A WebSocket write or close handshake that stalls, e.g. after a client
  // that does not read overflowed its send queue (closed with 1008).
  std::chrono::milliseconds webSocketWrite{5000};
};

enum class MethodSet : unsigned { Get = 1, Post = 2, Put = 4, Delete = 8, Patch = 16, Any = 31 };

class WebApp {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  WebApp();
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Exact path match. Other methods on this path get 405.
  void Route(std::string path, Handler handler, MethodSet methods = MethodSet::Get);
  // Every request that no route, no WebSocket route and no static path takes.
  void CatchAll(Handler handler);
  void WebSocket(std::string path, WebSocketHandlers handlers);

  void SetServerName(std::string name);
  void SetPort(uint16_t port);  // 0 picks a free port (see BoundPort)
  void SetBindAddress(std::string address);  // default "0.0.0.0"
  void SetLogLevel(LogLevel level);
  void SetStaticDirectory(std::string directory);  // default "static"
  // Throws std::invalid_argument when a limit is not positive.
  void SetTimeouts(const Timeouts& timeouts);

  // Binds, then serves until Stop() or a signal. Throws std::exception with a
  // readable message when the port cannot be bound.
  void Run();
  void Stop();
  // The listening port once Run() has bound it, 0 before.
  uint16_t BoundPort() const;
  // Blocks until Run() has bound its port or failed; false on failure or time-out.
  bool WaitUntilListening(int timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web

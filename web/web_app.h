#pragma once
// The service's HTTP and WebSocket server: exact-path routes, a catch-all, one
// WebSocket route, the "/static/<path>" file route, HEAD and OPTIONS answered
// by the server itself.
//
// Threads: Run() makes the calling thread the I/O thread (accept, HTTP reads
// and writes, signals, timers), starts one handler thread and a few WebSocket
// I/O threads (half the cores, at most 4), over which the WebSocket
// connections are spread so that the writes of a broadcast run in parallel.
// Every route handler and every WebSocket handler runs on that one handler
// thread, one at a time; a handler that blocks holds up the other handlers but
// not accepting, reading or writing.
// Stop() may be called from any thread, also from a handler. SIGINT and SIGTERM
// stop the server while Run() is active.
//
// What a peer can make the server hold, per connection:
// - HTTP: one request at a time, at most 2.1 MiB (a 16 KiB head, a 1 MiB
//   body whose string may have grown to 2 MiB, a 16 KiB read chunk); the next
//   request is read once the answer is written.
// - WebSocket: at most 2.1 MiB of its input: the message being read (1 MiB at
//   the most, 1009 beyond) and the messages waiting for the handler thread.
//   The next message is read only while fewer than 8 messages and 64 KiB wait,
//   so a client that floods a busy handler stalls on its own socket. A client
//   that does not read also holds its send queue: the message being written,
//   of any size, and behind it kWsSendQueueBytes (96 MiB) or
//   kWsSendQueueMessages (1024) at the most (then closed with 1008).
// - Broadcasts and relays: one shared payload per message, counted in full in
//   every queue but held once. A broadcast goes to every client, so with
//   broadcasts alone all clients together pin at most the longest backlog,
//   however many there are: one message being written and 96 MiB behind it
//   (181 MiB when that message is the largest camera image event, 85.3 MiB).
//   A relay skips its sender's queue, so clients that relay and never read
//   pin one such backlog each. Only a client's own frames (its connected
//   event, pongs) are held per connection.
// - Connections: at most SetMaxConnections (2048 by default) at once; so one
//   peer holding all of them pins 2048 x 2.1 MiB = 4.3 GiB of input at the
//   very most. The handler queue holds at most one task per HTTP connection
//   and 10 per WebSocket connection (8 messages, the open and the close).
//
// No Boost type appears here: the implementation lives in web/*.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_message.h"

namespace web {

// A WebSocket client, handed to the handlers as a shared handle. Every member
// may be called from any thread for as long as anyone holds the handle: also
// after the peer has gone and after the server stopped (then a no-op). Sends
// are queued and written one frame at a time, in order. A client with nothing
// queued takes a message of any size; one whose messages waiting behind the
// one being written outgrow their bound (see the limits above) is closed with
// 1008.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string data) = 0;
  // One immutable payload for many connections (a broadcast): queued by
  // reference, never copied per connection.
  virtual void SendShared(std::shared_ptr<const std::string> payload, bool isBinary) = 0;
  // Queues a close frame after what is already queued; later sends are dropped.
  virtual void Close(uint16_t code, std::string reason) = 0;
  // "address:port" of the peer.
  virtual std::string RemoteAddress() const = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocketConnection>;

// Run on the handler thread. onOpen comes first, onClose last and once; the
// handle is the same object in every call for one connection.
struct WebSocketHandlers {
  std::function<void(const WebSocketPtr&)> onOpen;
  // reason and code of the close; code 1006 when the connection just dropped.
  std::function<void(const WebSocketPtr&, const std::string& reason, uint16_t code)> onClose;
  std::function<void(const WebSocketPtr&, const std::string& data, bool isBinary)> onMessage;
};

inline constexpr std::size_t kDefaultMaxConnections = 2048;

// The bounds of what may wait behind the WebSocket message being written.
// The bytes leave room for the largest image event the camera link passes (a
// 64 MiB answer, 85.3 MiB in Base64) and smaller events behind it, so that a
// client that keeps reading takes two of them back to back.
inline constexpr std::size_t kWsSendQueueBytes = std::size_t{96} << 20;
inline constexpr std::size_t kWsSendQueueMessages = 1024;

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

class WebApp {
 public:
  using Handler = RouteHandler;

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
  // The most connections (HTTP and WebSocket) served at once; beyond it new
  // ones wait in the listen backlog until one ends. Run lowers it to what
  // the open-file limit allows, keeping 32 descriptors for the rest of the
  // process. Throws std::invalid_argument for 0.
  void SetMaxConnections(std::size_t count);

  // Binds, then serves until Stop() or a signal. Throws std::exception with a
  // readable message when the port cannot be bound.
  void Run();
  void Stop();
  // The connection limit in force once Run() has bound its port, 0 before.
  std::size_t ConnectionLimit() const;
  // The listening port once Run() has bound it, 0 before.
  uint16_t BoundPort() const;
  // Blocks until Run() has bound its port or failed; false on failure or time-out.
  bool WaitUntilListening(int timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web

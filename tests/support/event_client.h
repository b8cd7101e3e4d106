#pragma once
// A WebSocket client for the end-to-end tests (Beast, on a thread of its
// own): it connects to the service's "/ws", keeps every frame it receives,
// and records the close frame that ends the connection. Every wait has a
// time-out, so a service fault fails a test and never hangs it.
//
// Threads: the client's I/O thread reads; every public member may be called
// from any other thread. One mutex guards the received frames and the close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class EventClient {
 public:
  // Connects and upgrades; throws std::runtime_error when that fails within 10 s.
  explicit EventClient(int port, const std::string& target = "/ws");
  ~EventClient();  // drops the connection
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // The first received frame, in arrival order, that `match` accepts (among
  // those received so far or arriving within the time-out); nullopt otherwise.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout) const;
  // The same for a frame equal to `text`.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Frames() const;

  struct Close {
    int code = 0;  // 0: the connection ended without a close frame
    std::string reason;
  };
  // The end of the connection by the server, or nullopt on time-out.
  std::optional<Close> WaitForClose(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e

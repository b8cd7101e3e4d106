#pragma once
// Private to web/: the handle of a WebSocket connection that the handlers hold.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/web_app.h"

namespace web {

class WsSession;

enum class WsKind { Text, Binary, Close };

// One queued frame: its own payload, or a payload shared with other
// connections (a broadcast), or a close frame with its reason in `owned`.
struct WsOutgoing {
  WsKind kind = WsKind::Text;
  std::string owned;
  std::shared_ptr<const std::string> shared;
  std::uint16_t code = 0;

  const std::string& Data() const { return shared ? *shared : owned; }
};

// The handle the handlers hold: the send queue of one connection and a link
// to its session, cut when the session finishes. Outlives the session as long
// as anyone holds it; then every member is a no-op.
//
// Threads: any thread sends; the session's I/O thread takes the frames.
// mutex_ guards session_, out_, outHead_, outBytes_, writing_, inFlight_,
// writable_, sendsClosed_. It is never taken inside another lock of the
// layer; the worker's kick lock and Asio's own (a post) come inside it (see
// server.h).
class WsHandle final : public WebSocketConnection {
 public:
  explicit WsHandle(std::string remote) : remote_(std::move(remote)) {}

  void SendText(std::string text) override {
    Enqueue(WsOutgoing{WsKind::Text, std::move(text), nullptr, 0});
  }
  void SendBinary(std::string data) override {
    Enqueue(WsOutgoing{WsKind::Binary, std::move(data), nullptr, 0});
  }
  void SendShared(std::shared_ptr<const std::string> payload, bool isBinary) override {
    if (!payload) return;
    Enqueue(WsOutgoing{isBinary ? WsKind::Binary : WsKind::Text, {}, std::move(payload), 0});
  }
  void Close(std::uint16_t code, std::string reason) override {
    if (reason.size() > 123) reason.resize(123);  // the limit of a close frame
    Enqueue(WsOutgoing{WsKind::Close, std::move(reason), nullptr, code});
  }
  std::string RemoteAddress() const override { return remote_; }

  // I/O thread. The session is ours until Detach.
  void Attach(WsSession* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }
  // I/O thread: the handshake is done; true when frames wait for a writer,
  // which the caller then becomes.
  bool BecomeWritable();
  // I/O thread, as the writer: moves the next frame into `out`; false (and
  // the writer role given up) when none is left.
  bool Next(WsOutgoing& out);
  // I/O thread, when the session ends: later sends are dropped.
  void Detach();

 private:
  void Enqueue(WsOutgoing message);
  void Clear();  // with mutex_ held
  // With mutex_ held: whether queuing `message` passes the queue's bound.
  bool Overflows(const WsOutgoing& message) const;

  const std::string remote_;
  std::mutex mutex_;
  WsSession* session_ = nullptr;
  // The queue: out_[outHead_] is next. Emptied as a whole, so that it keeps
  // its capacity and a send allocates nothing once the queue has grown.
  std::vector<WsOutgoing> out_;
  std::size_t outHead_ = 0;
  std::size_t outBytes_ = 0;
  bool writing_ = false;
  bool inFlight_ = false;  // the writer took a frame and has not asked for the next
  bool writable_ = false;
  bool sendsClosed_ = false;
};

}  // namespace web

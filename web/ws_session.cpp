#include "web/ws_session.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "web/server.h"

namespace web {
namespace {

// Back-pressure: the next message is read only while fewer than this many
// messages and bytes of the connection wait for the handler thread, so a
// client that floods a busy handler stalls on its own socket.
constexpr std::size_t kWaitingMessages = 8;
constexpr std::size_t kWaitingBytes = 64 * 1024;
// A read buffer grown beyond this by a large message is freed after it.
constexpr std::size_t kKeepReadCapacity = 64 * 1024;

}  // namespace

void WsSession::Accept(http::request<http::string_body> request) {
  handle_->Attach(this);
  upgradeRequest_ = std::move(request);
  deadline_ = After(app_.timeouts_.request);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [name = app_.serverName_](websocket::response_type& res) {
        res.set(http::field::server, name);
      }));
  ws_.read_message_max(kWsMessageLimit);
  ws_.auto_fragment(false);  // a message leaves as one frame
  ws_.async_accept(upgradeRequest_, [self = shared_from_this()](error_code ec) {
    self->OnAccepted(ec);
  });
}

void WsSession::OnDeadline() {
  // A handshake, a write or a close that stalled: drop the connection and
  // finish now, since a pending read need not end when its socket closes
  // (under Wine it waits for the peer while a write of ours is stuck).
  deadline_ = kNever;
  DropSocket();
  Finish(asio::error::timed_out);
}

void WsSession::Shutdown(bool force) {
  if (force || !accepted_) {
    if (!localClose_) localClose_.emplace(1001, "Server stopping");
    return Finish(asio::error::operation_aborted);
  }
  handle_->Close(1001, "Server stopping");
}

void WsSession::OnOverflow() {
  // The write in flight may never finish; bound the wait for it.
  if (!localClose_) localClose_.emplace(1008, "Send queue overflow");
  deadline_ = std::min(deadline_, After(app_.timeouts_.webSocketWrite));
}

void WsSession::OnAccepted(error_code ec) {
  upgradeRequest_ = {};
  if (ec) return Finish(ec);
  accepted_ = true;
  deadline_ = kNever;
  app_.PostToHandler([self = shared_from_this()] { self->DeliverOpen(); });
  DoRead();
  if (handle_->BecomeWritable()) DoWrite();
}

void WsSession::DoRead() {
  reading_ = true;
  ws_.async_read(readBuffer_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void WsSession::OnRead(error_code ec) {
  reading_ = false;
  if (ec) return Finish(ec);
  std::string data = beast::buffers_to_string(readBuffer_.data());
  readBuffer_.consume(readBuffer_.size());
  if (readBuffer_.capacity() > kKeepReadCapacity) readBuffer_.shrink_to_fit();
  const bool binary = ws_.got_binary();
  const std::size_t size = data.size();
  ++waitingMessages_;
  waitingBytes_ += size;
  app_.PostToHandler([self = shared_from_this(), data = std::move(data), binary] {
    self->DeliverMessage(data, binary);
    const std::size_t taken = data.size();
    asio::post(self->Executor(), [self, taken] { self->OnTaken(taken); });
  });
  if (MayRead()) return DoRead();
  readPaused_ = true;
}

bool WsSession::MayRead() const {
  return waitingMessages_ < kWaitingMessages && waitingBytes_ < kWaitingBytes;
}

void WsSession::OnTaken(std::size_t size) {
  --waitingMessages_;
  waitingBytes_ -= size;
  if (!readPaused_ || finished_ || !MayRead()) return;
  readPaused_ = false;
  DoRead();
}

void WsSession::DoWrite() {
  if (finished_ || !handle_->Next(current_)) return;
  if (current_.kind == WsKind::Close) {
    if (!localClose_) localClose_.emplace(current_.code, current_.owned);
    deadline_ = std::min(deadline_, After(app_.timeouts_.webSocketWrite));
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code), current_.owned),
                    [self = shared_from_this()](error_code ec) {
                      if (ec) return self->EndSocket(ec);
                      // A pending read sees the peer's answer and finishes.
                      if (!self->reading_) self->Finish(websocket::error::closed);
                    });
    return;
  }
  ws_.text(current_.kind == WsKind::Text);
  ws_.async_write(asio::buffer(current_.Data()),
                  [self = shared_from_this()](error_code ec, std::size_t) {
                    self->current_ = WsOutgoing();
                    if (ec) return self->EndSocket(ec);
                    self->DoWrite();
                  });
}

void WsSession::DropSocket() {
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

void WsSession::EndSocket(error_code ec) {
  DropSocket();
  // A pending read or handshake ends with an error and finishes; a read
  // paused for back-pressure or a completed close leaves that to us.
  if (!reading_ && accepted_) Finish(ec);
}

void WsSession::Finish(error_code ec) {
  if (finished_) return;
  finished_ = true;
  std::uint16_t code = 1006;
  std::string reason;
  if (ec == websocket::error::message_too_big) {
    code = 1009;
    reason = "Message too big";
  } else if (localClose_) {
    code = localClose_->first;
    reason = localClose_->second;
  } else if (ec == websocket::error::closed) {
    code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
    reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
  }
  // Cut the handle before the registry lets the session go: a sender that
  // holds the handle's lock may still post to this session.
  handle_->Detach();
  DropSocket();
  deadline_ = kNever;
  LeaveRegistry();
  if (accepted_) {
    app_.PostToHandler([self = shared_from_this(), reason, code] {
      self->DeliverClose(reason, code);
    });
  }
}

void WsSession::DeliverOpen() {
  if (app_.stopping_.load()) return;
  openDelivered_ = true;
  Call([&] {
    if (app_.wsHandlers_.onOpen) app_.wsHandlers_.onOpen(handle_);
  });
}

void WsSession::DeliverMessage(const std::string& data, bool binary) {
  if (!openDelivered_ || app_.stopping_.load(std::memory_order_relaxed)) return;
  Call([&] {
    if (app_.wsHandlers_.onMessage) app_.wsHandlers_.onMessage(handle_, data, binary);
  });
}

void WsSession::DeliverClose(const std::string& reason, std::uint16_t code) {
  if (!openDelivered_) return;
  openDelivered_ = false;
  Call([&] {
    if (app_.wsHandlers_.onClose) app_.wsHandlers_.onClose(handle_, reason, code);
  });
}

template <typename F>
void WsSession::Call(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    app_.log_.Write(LogLevel::Error, std::string("WebSocket handler threw: ") + e.what());
  } catch (...) {
    app_.log_.Write(LogLevel::Error, "WebSocket handler threw an unknown exception");
  }
}

}  // namespace web

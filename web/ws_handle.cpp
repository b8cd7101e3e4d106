#include "web/ws_handle.h"

#include <boost/asio/post.hpp>

#include "web/io_worker.h"
#include "web/ws_session.h"

namespace web {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kCompactAfter = 64;

}  // namespace

bool WsHandle::BecomeWritable() {
  std::lock_guard<std::mutex> lock(mutex_);
  writable_ = true;
  if (outHead_ == out_.size() || writing_) return false;
  writing_ = true;
  return true;
}

bool WsHandle::Next(WsOutgoing& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outHead_ == out_.size() || session_ == nullptr) {
    writing_ = false;
    inFlight_ = false;
    return false;
  }
  inFlight_ = true;
  out = std::move(out_[outHead_++]);
  outBytes_ -= out.Data().size();
  if (outHead_ == out_.size()) {
    Clear();
  } else if (outHead_ >= kCompactAfter && outHead_ * 2 >= out_.size()) {
    // A queue that never runs empty drops its taken entries now and then.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outHead_));
    outHead_ = 0;
  }
  return true;
}

void WsHandle::Clear() {
  out_.clear();
  outHead_ = 0;
  outBytes_ = 0;
}

void WsHandle::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = nullptr;
  sendsClosed_ = true;
  Clear();
}

bool WsHandle::Overflows(const WsOutgoing& message) const {
  if (message.kind == WsKind::Close) return false;
  const std::size_t waiting = out_.size() - outHead_;
  // The message being written, or else the first in line, is not counted,
  // so a client with nothing queued takes a message of any size.
  std::size_t behind = outBytes_;
  if (!inFlight_) {
    if (waiting == 0) return false;
    behind -= out_[outHead_].Data().size();
  }
  return waiting >= kWsSendQueueMessages || behind + message.Data().size() > kWsSendQueueBytes;
}

void WsHandle::Enqueue(WsOutgoing message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sendsClosed_ || session_ == nullptr) return;
  bool overflowed = false;
  if (Overflows(message)) {
    // A client that does not read: close it rather than grow.
    overflowed = true;
    Clear();
    message = WsOutgoing{WsKind::Close, "Send queue overflow", nullptr, 1008};
  }
  if (message.kind == WsKind::Close) sendsClosed_ = true;
  outBytes_ += message.Data().size();
  out_.push_back(std::move(message));
  // While session_ is set the registry holds the session, so it is alive here.
  if (writable_ && !writing_) {
    writing_ = true;
    if (IoWorker* worker = session_->Worker()) {
      worker->Kick(session_->shared_from_this());
    } else {
      asio::post(session_->Executor(), [self = session_->shared_from_this()] { self->StartWriting(); });
    }
  }
  if (overflowed) {
    asio::post(session_->Executor(), [self = session_->shared_from_this()] { self->OnOverflow(); });
  }
}

}  // namespace web

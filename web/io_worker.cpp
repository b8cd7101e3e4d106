/*
 * Runs an io_context on a thread of its own and lets other threads start session writes there
 * through a queue. A work guard keeps the loop running while it has no sessions; stopping drops
 * the guard.
 */
#include "web/io_worker.h"

#include <boost/asio/post.hpp>

#include "web/ws_session.h"

namespace web {

IoWorker::IoWorker(const Timeouts& timeouts) : registry_(ioc_, timeouts) {}

IoWorker::~IoWorker() { Join(); }

void IoWorker::Start() {
  work_.emplace(ioc_.get_executor());
  asio::post(ioc_, [this] { registry_.StartTicks(); });
  thread_ = std::thread([this] {
    ioc_.run();
    // Sessions still in their close handshake when the grace time ran out.
    registry_.ShutdownRest();
  });
}

void IoWorker::Kick(std::shared_ptr<WsSession> session) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(kickMutex_);
    // Only the kick that finds the list empty posts: three kicks before the drain cause one post.
    wake = kicked_.empty();
    kicked_.push_back(std::move(session));
  }
  if (wake) asio::post(ioc_, [this] { DrainKicks(); });
}

void IoWorker::DrainKicks() {
  {
    std::lock_guard<std::mutex> lock(kickMutex_);
    // Swapping keeps the lock short, so Kick does not wait while sessions start writing.
    draining_.swap(kicked_);
  }
  for (const auto& session : draining_) session->StartWriting();
  draining_.clear();
}

void IoWorker::BeginStop() {
  asio::post(ioc_, [this] {
    registry_.BeginStop([this] { ioc_.stop(); });
    work_.reset();
  });
}

void IoWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace web

#pragma once
// Private to web/: an I/O thread of its own for WebSocket connections, so
// that the writes of one broadcast are spread over several threads.
//
// Threads: the worker thread runs the io_context, its sessions and the
// registry. Start, BeginStop and Join come from the server's I/O thread;
// Kick from any thread (kickMutex_ guards kicked_; taken inside
// WsHandle::mutex_, never around another lock of the layer).

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "web/session_registry.h"

namespace web {

class WsSession;

class IoWorker {
 public:
  explicit IoWorker(const Timeouts& timeouts);
  ~IoWorker();  // joins like Join()
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  void Start();
  asio::io_context& Context() { return ioc_; }
  SessionRegistry& Registry() { return registry_; }  // worker thread
  // Lets `session` start writing on the worker thread. The kicks that come
  // before the worker gets to them share one wake-up, which a broadcast to
  // many connections of this worker then pays once, not per connection.
  void Kick(std::shared_ptr<WsSession> session);
  // Closes the sessions (with the grace time of SessionRegistry) and ends
  // the thread once they are gone.
  void BeginStop();
  void Join();

 private:
  void DrainKicks();

  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  SessionRegistry registry_;
  std::mutex kickMutex_;
  std::vector<std::shared_ptr<WsSession>> kicked_;
  std::vector<std::shared_ptr<WsSession>> draining_;  // worker thread
  std::thread thread_;
};

}  // namespace web

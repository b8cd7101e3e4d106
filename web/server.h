#pragma once
// Private to web/: everything WebApp does; WebApp only forwards to it.
//
// Threads:
// - I/O thread (the caller of Run): owns the acceptor, the timers, the signal
//   set, the registry of HTTP sessions and their sockets. Nothing here needs
//   a strand.
// - WebSocket I/O threads (IoWorker): an upgraded connection moves to one of
//   them, so that the writes of a broadcast are spread over several threads.
// - Handler thread: runs Router::Dispatch and the WebSocket handlers. It reads
//   an HTTP session's request and writes its response while the session is
//   busy; the I/O thread leaves both alone until the completion comes back,
//   and the queues between the threads order the accesses.
// - Any thread: Stop() (stateMutex_), WaitUntilListening (listenMutex_),
//   completions (doneMutex_), WebSocket sends (WsHandle::mutex_).
//
// Lock order; these are the only nested locks: WsHandle::mutex_, then
// IoWorker::kickMutex_, then Asio's own scheduler lock (a post); and
// stateMutex_, then Asio's scheduler lock (Stop posts under it, so that a Run
// that is ending cannot miss it). Every other lock of the layer
// (listenMutex_, doneMutex_, HandlerThread's) is taken alone.
// The whole order across the layers: README.md, "Lock order".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/handler_thread.h"
#include "web/io_worker.h"
#include "web/router.h"
#include "web/session.h"
#include "web/session_registry.h"
#include "web/web_app.h"
#include "web/web_log.h"

namespace web {

class HttpSession;

class Server {
 public:
  // The caller's thread becomes the I/O thread until Stop.
  void RunLoop();
  // Any thread.
  void RequestStop();
  bool WaitUntilListening(int timeoutMs) const;

  // I/O thread: keeps an HTTP session for its deadlines and Stop.
  void Register(std::shared_ptr<Session> session);
  // I/O thread: the worker for the next WebSocket connection; nullptr when
  // there is none and the I/O thread keeps its WebSocket connections.
  IoWorker* NextWorker();
  // Queues a task for the handler thread; handed over after this pass of
  // the I/O loop, so that the handler thread takes a batch at once.
  void ToHandler(HandlerThread::Task task);
  // Any thread: the task runs on the handler thread.
  void PostToHandler(HandlerThread::Task task);
  // Any thread: the handler is done with `session`; the I/O thread resumes it.
  void CompleteOnIo(std::shared_ptr<HttpSession> session);
  // Any thread: a counted socket is gone (ConnectionSlot).
  void ReleaseConnection();

  // Settings: written before Run, read on the I/O and handler threads.
  WebLog log_;
  Router router_{log_};
  WebSocketHandlers wsHandlers_;
  std::string serverName_ = "Vantrel";
  std::uint16_t port_ = 80;
  std::string bindAddress_ = "0.0.0.0";
  Timeouts timeouts_;
  std::size_t maxConnections_ = kDefaultMaxConnections;

  std::atomic<bool> stopping_{false};  // set on the I/O thread, read by tasks
  std::atomic<std::uint16_t> boundPort_{0};
  // Accepted sockets that are still held; accepting pauses at the limit
  // (acceptPaused_) and resumes when one goes. Declared before the
  // io_context, whose destruction may release the last slots.
  std::atomic<std::size_t> connectionLimit_{0};  // set in Listen, before any accept
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> acceptPaused_{false};

 private:
  void Listen();
  void RunIo();
  void DoAccept();
  void OnAccept(error_code ec, tcp::socket socket);
  void BeginStop();
  void FlushToHandler();
  void DrainCompletions();
  void SetListenState(int state);

  HandlerThread handlerThread_;
  std::vector<HandlerThread::Task> toHandler_;  // I/O thread

  std::mutex stateMutex_;  // guards stopRequested_, running_
  bool stopRequested_ = false;
  bool running_ = false;

  mutable std::mutex listenMutex_;  // guards listenState_
  mutable std::condition_variable listenChanged_;
  int listenState_ = 0;  // 0 not yet, 1 listening, 2 failed

  // Declared after everything the sessions use, so that pending handlers are
  // destroyed while the rest is still alive; the registry and the completion
  // list hold sockets and therefore go before the io_context.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::signal_set signals_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
  bool acceptFailing_ = false;  // I/O thread: the last accept failed and was logged
  SessionRegistry registry_{ioc_, timeouts_};  // I/O thread
  std::mutex doneMutex_;  // guards done_, ioSleeping_
  std::vector<std::shared_ptr<HttpSession>> done_;
  bool ioSleeping_ = false;  // the I/O thread waits in the io_context; needs a post to wake
  std::atomic<bool> donePending_{false};  // done_ is non-empty; read without the lock
  std::vector<std::shared_ptr<HttpSession>> draining_;  // I/O thread
  // The WebSocket connections' own I/O threads, started by Run and joined
  // before it returns; declared last, so that the sessions still held by
  // their io_contexts go before the counters above that they release.
  std::vector<std::unique_ptr<IoWorker>> workers_;
  std::size_t nextWorker_ = 0;  // I/O thread
};

}  // namespace web

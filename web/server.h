#pragma once
// Private to web/: everything WebApp does; WebApp only forwards to it.
//
// Threads:
// - I/O thread (the caller of Run): owns the acceptor, the timers, the signal
//   set, the session registry and every socket. Nothing here needs a strand.
// - Handler thread: runs Router::Dispatch and the WebSocket handlers. It reads
//   an HTTP session's request and writes its response while the session is
//   busy; the I/O thread leaves both alone until the completion comes back,
//   and the queues between the threads order the accesses.
// - Any thread: Stop() (stateMutex_), WaitUntilListening (listenMutex_),
//   completions (doneMutex_), WebSocket sends (WsHandle::mutex_).
//
// Lock order: no lock of the layer is taken while another one is held.
// WsHandle::mutex_ alone is held while it posts to an io_context, so Asio's
// own scheduler lock comes inside it; HandlerThread's lock is taken alone.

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
#include "web/router.h"
#include "web/session.h"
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

  // I/O thread.
  void Register(std::shared_ptr<Session> session);
  void Unregister(Session& session);
  // Queues a task for the handler thread; handed over after this pass of
  // the I/O loop, so that the handler thread takes a batch at once.
  void ToHandler(HandlerThread::Task task);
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
  void DoTick();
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
  asio::steady_timer tick_{ioc_};
  asio::steady_timer grace_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
  bool acceptFailing_ = false;  // I/O thread: the last accept failed and was logged
  std::list<std::shared_ptr<Session>> sessions_;  // I/O thread
  std::mutex doneMutex_;  // guards done_, ioSleeping_
  std::vector<std::shared_ptr<HttpSession>> done_;
  bool ioSleeping_ = false;  // the I/O thread waits in the io_context; needs a post to wake
  std::atomic<bool> donePending_{false};  // done_ is non-empty; read without the lock
  std::vector<std::shared_ptr<HttpSession>> draining_;  // I/O thread
};

}  // namespace web

#pragma once
// Private to web/: the sessions of one I/O thread, for their deadlines and
// for Stop.
//
// Threads: the thread that runs the io_context given at construction; every
// member is used there only.

#include <functional>
#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/session.h"
#include "web/web_app.h"

namespace web {

class SessionRegistry {
 public:
  SessionRegistry(asio::io_context& ioc, const Timeouts& timeouts);

  void Add(std::shared_ptr<Session> session);
  // No-op for a session that is not (or no longer) here.
  void Remove(Session& session);
  // Checks the deadlines once per tick until BeginStop.
  void StartTicks();
  // Asks every session to close. `graceOver` runs when some are still open
  // once the grace time is over; when the last one goes sooner, it does not.
  void BeginStop(std::function<void()> graceOver);
  // Ends the sessions that are left, at once.
  void ShutdownRest();

 private:
  void DoTick();

  const Timeouts& timeouts_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Session>> sessions_;
  asio::steady_timer tick_;
  asio::steady_timer grace_;
};

}  // namespace web

/*
 * Keeps the sessions of one I/O thread in a list, expires them from a repeating timer and closes
 * them in two stages at stop. Each tick compares the sessions' deadlines with the clock and then
 * arms the timer again. BeginStop ends the ticking and asks the sessions to close; ShutdownRest
 * forces out those that remain.
 */
#include "web/session_registry.h"

#include <algorithm>

namespace web {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopGrace = 1s;  // close handshakes at Stop
// Deadlines are checked once per tick: a fifth of the shortest limit, so that
// short limits are kept closely, within these bounds (1 s with the defaults).
constexpr auto kMinTick = std::chrono::milliseconds(10);
constexpr auto kMaxTick = 1s;

}  // namespace

SessionRegistry::SessionRegistry(asio::io_context& ioc, const Timeouts& timeouts)
    : timeouts_(timeouts), tick_(ioc), grace_(ioc) {}

void SessionRegistry::Add(std::shared_ptr<Session> session) {
  session->registry_ = this;
  sessions_.push_front(session);
  session->registryIt_ = sessions_.begin();
  session->registered_ = true;
}

void SessionRegistry::Remove(Session& session) {
  // The stored iterator is stale once the session was erased, so a second call must not reach
  // erase.
  if (!session.registered_) return;
  session.registered_ = false;
  sessions_.erase(session.registryIt_);
  if (stopping_ && sessions_.empty()) grace_.cancel();
}

void Session::LeaveRegistry() {
  if (registry_ != nullptr) registry_->Remove(*this);
}

void SessionRegistry::StartTicks() { DoTick(); }

void SessionRegistry::DoTick() {
  const Timeouts& t = timeouts_;
  const auto shortest = std::min({t.request, t.idle, t.write, t.webSocketWrite});
  // A shortest limit of 200 ms ticks every 40 ms; one of 20 ms would give 4 ms and is raised to 10
  // ms.
  tick_.expires_after(std::clamp<Clock::duration>(shortest / 5, kMinTick, kMaxTick));
  tick_.async_wait([this](error_code ec) {
    // A wait that had already expired when BeginStop cancelled it still arrives without an error,
    // so the flag is tested too.
    if (ec || stopping_) return;
    const Clock::time_point now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::shared_ptr<Session> session = *it++;  // OnDeadline may remove it
      if (session->deadline_ <= now) session->OnDeadline();
    }
    DoTick();
  });
}

void SessionRegistry::BeginStop(std::function<void()> graceOver) {
  stopping_ = true;
  tick_.cancel();
  // A copy, because Shutdown can take a session out of sessions_ and would invalidate the loop's
  // iterator.
  const std::list<std::shared_ptr<Session>> all = sessions_;
  for (const auto& session : all) session->Shutdown(false);
  if (sessions_.empty()) return;
  grace_.expires_after(kStopGrace);
  grace_.async_wait([graceOver = std::move(graceOver)](error_code ec) {
    if (!ec) graceOver();
  });
}

void SessionRegistry::ShutdownRest() {
  const std::list<std::shared_ptr<Session>> rest = sessions_;
  for (const auto& session : rest) session->Shutdown(true);
  sessions_.clear();
}

}  // namespace web

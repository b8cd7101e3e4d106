#include "web/server.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "web/http_session.h"
#include "web/listen_socket.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// How long the I/O thread keeps polling once it ran out of work before it
// sleeps: a completion or a request that comes sooner costs no wake-up.
constexpr auto kIoSpin = std::chrono::microseconds(200);
// Descriptors kept free of connections for the rest of the process (files,
// serial ports, the log); a limit too small for that keeps half.
constexpr std::size_t kReservedDescriptors = 32;
constexpr auto kAcceptRetry = 50ms;
// WebSocket I/O threads: half the cores, at most this many.
constexpr unsigned kMaxWebSocketThreads = 4;

std::size_t ConnectionLimit(std::size_t wanted) {
  const std::size_t descriptors = DescriptorLimit();
  const std::size_t usable = descriptors > 2 * kReservedDescriptors
                                 ? descriptors - kReservedDescriptors
                                 : descriptors / 2;
  return std::max<std::size_t>(1, std::min(wanted, usable));
}

}  // namespace

void Server::SetListenState(int state) {
  {
    std::lock_guard<std::mutex> lock(listenMutex_);
    listenState_ = state;
  }
  listenChanged_.notify_all();
}

void Server::Listen() {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(bindAddress_, ec);
  if (ec) throw std::runtime_error("invalid bind address \"" + bindAddress_ + "\": " + ec.message());
  const tcp::endpoint endpoint(address, port_);
  const std::string where = bindAddress_ + ":" + std::to_string(port_);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && ReuseAddressOnListen()) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  boundPort_ = acceptor_.local_endpoint(ec).port();
  connectionLimit_ = ConnectionLimit(maxConnections_);
}

void Server::RunLoop() {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    refused = stopRequested_;
    running_ = !refused;
  }
  if (refused) return SetListenState(2);
  try {
    Listen();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      running_ = false;
    }
    SetListenState(2);
    throw;
  }

  handlerThread_.Start();
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](error_code ec, int) {
    if (!ec) BeginStop();
  });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  workers_.resize(std::min(kMaxWebSocketThreads, std::max(1u, cores / 2)));
  for (auto& worker : workers_) {
    worker = std::make_unique<IoWorker>(timeouts_);
    worker->Start();
  }
  DoAccept();
  registry_.StartTicks();
  log_.Write(LogLevel::Info, "Vantrel web server is running at http://" + bindAddress_ + ":" +
                                 std::to_string(boundPort_.load()) + " using 1 handler thread");
  SetListenState(1);

  RunIo();

  // Sessions still in their close handshake when the grace time ran out.
  registry_.ShutdownRest();
  for (auto& worker : workers_) worker->Join();
  FlushToHandler();
  handlerThread_.Stop();  // delivers the last onClose calls
  error_code ignored;
  signals_.clear(ignored);
  acceptor_.close(ignored);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = false;
  }
  log_.Write(LogLevel::Info, "Vantrel web server stopped");
}

void Server::DoAccept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(error_code ec, tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: the connection stays in the backlog;
    // retry a little later, not in a spin, and log once until one succeeds.
    if (!acceptFailing_) log_.Write(LogLevel::Warning, "accept failed: " + ec.message());
    acceptFailing_ = true;
    acceptRetry_.expires_after(kAcceptRetry);
    acceptRetry_.async_wait([this](error_code waitEc) {
      if (!waitEc && !stopping_) DoAccept();
    });
    return;
  }
  acceptFailing_ = false;
  ConnectionSlot slot(this);
  connections_.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<HttpSession>(*this, std::move(socket));
  session->slot_ = std::move(slot);
  Register(session);
  session->Start();
  if (connections_.load() < connectionLimit_) return DoAccept();
  // At the limit new connections wait in the listen backlog. A slot released
  // after the pause sees the flag; one released before shows in the count.
  acceptPaused_.store(true);
  if (connections_.load() < connectionLimit_ && acceptPaused_.exchange(false)) DoAccept();
}

void Server::ReleaseConnection() {
  const std::size_t left = connections_.fetch_sub(1) - 1;
  if (left >= connectionLimit_ || stopping_.load() || !acceptPaused_.exchange(false)) return;
  asio::post(ioc_, [this] {
    if (!stopping_) DoAccept();
  });
}

ConnectionSlot::~ConnectionSlot() {
  if (server_ != nullptr) server_->ReleaseConnection();
}

void Server::BeginStop() {
  if (stopping_) return;
  stopping_ = true;
  log_.Write(LogLevel::Info, "Vantrel web server stopping");
  error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  acceptRetry_.cancel();
  for (auto& worker : workers_) worker->BeginStop();
  registry_.BeginStop([this] { ioc_.stop(); });
}

void Server::Register(std::shared_ptr<Session> session) { registry_.Add(std::move(session)); }

IoWorker* Server::NextWorker() {
  if (workers_.empty()) return nullptr;
  nextWorker_ = (nextWorker_ + 1) % workers_.size();
  return workers_[nextWorker_].get();
}

void Server::PostToHandler(HandlerThread::Task task) { handlerThread_.Post(std::move(task)); }

// ioc_.run(), except that the thread polls for a short while before it
// sleeps: a request or a handler's completion that comes within kIoSpin is
// picked up without a wake-up, and completions need no post while it polls.
void Server::RunIo() {
  Clock::time_point lastWork = Clock::now();
  for (;;) {
    std::size_t ran = ioc_.poll();
    FlushToHandler();
    if (ioc_.stopped()) return;
    if (donePending_.load(std::memory_order_acquire)) {
      DrainCompletions();
      FlushToHandler();
      ran = 1;
    }
    const Clock::time_point now = Clock::now();
    if (ran > 0) {
      lastWork = now;
      continue;
    }
    if (now - lastWork < kIoSpin) continue;
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      if (!done_.empty()) continue;
      ioSleeping_ = true;
    }
    ioc_.run_one();
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      ioSleeping_ = false;
    }
    FlushToHandler();
    if (ioc_.stopped()) return;
    lastWork = Clock::now();
  }
}

void Server::ToHandler(HandlerThread::Task task) { toHandler_.push_back(std::move(task)); }

void Server::FlushToHandler() { handlerThread_.PostAll(toHandler_); }

void Server::CompleteOnIo(std::shared_ptr<HttpSession> session) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_.push_back(std::move(session));
    donePending_.store(true, std::memory_order_release);
    // One post per sleep: it carries every completion that arrives before it runs.
    wake = ioSleeping_;
    ioSleeping_ = false;
  }
  if (wake) asio::post(ioc_, [this] { DrainCompletions(); });
}

void Server::DrainCompletions() {
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    draining_.swap(done_);
    donePending_.store(false, std::memory_order_relaxed);
  }
  for (const auto& session : draining_) session->OnHandlerDone();
  draining_.clear();
}

void Server::RequestStop() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  stopRequested_ = true;
  if (running_) asio::post(ioc_, [this] { BeginStop(); });
}

bool Server::WaitUntilListening(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(listenMutex_);
  listenChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return listenState_ != 0; });
  return listenState_ == 1;
}

}  // namespace web

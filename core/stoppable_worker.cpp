// The stoppable worker: the start, stop and join rules of a thread that
// owns a running flag.

#include "core/stoppable_worker.h"

#include <utility>

StoppableWorker::StoppableWorker(std::function<void()> wake) : wake_(std::move(wake)) {}

StoppableWorker::~StoppableWorker() {
  if (!OnWorkerThread()) {
    Stop();
    return;
  }
  // The worker destroys its own owner: it cannot wait for itself. The lock
  // waits for a Start that is still storing this very thread.
  RequestStop();
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (thread_.joinable()) thread_.detach();
}

void StoppableWorker::SetThreadStarter(ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  starter_ = std::move(starter);
}

bool StoppableWorker::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (running_.load()) return false;
  // A thread that a stop on itself left behind ends at its next look at the
  // flag; it must be gone before the flag is set again, or it would run on
  // beside the new one.
  if (!JoinLocked()) thread_.detach();
  running_.store(true);
  std::function<void()> entry = [id = workerId_, body = std::move(body)] {
    id->store(std::this_thread::get_id());
    body();
    // Thread ids are reused once a thread has ended; a later thread may
    // have stored its own meanwhile.
    std::thread::id mine = std::this_thread::get_id();
    id->compare_exchange_strong(mine, std::thread::id());
  };
  try {
    thread_ = starter_ ? starter_(std::move(entry)) : std::thread(std::move(entry));
  } catch (...) {
    running_.store(false);
    throw;
  }
  return true;
}

bool StoppableWorker::RequestStop() {
  bool wasRunning = false;
  {
    // Under the pause lock, so that a worker about to pause sees the flag.
    std::lock_guard<std::mutex> pause(pauseMutex_);
    wasRunning = running_.exchange(false);
  }
  pauseCv_.notify_all();
  return wasRunning;
}

bool StoppableWorker::Stop() {
  if (OnWorkerThread()) return RequestStop();
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  // Cleared under the lifecycle lock: a start that took the lock first has
  // set the flag already, so this stop ends the thread it started.
  const bool wasRunning = RequestStop();
  if (wasRunning && wake_) wake_();
  JoinLocked();
  return wasRunning;
}

bool StoppableWorker::Join() {
  if (OnWorkerThread()) return false;
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  return JoinLocked();
}

std::thread::id StoppableWorker::ThreadId() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  return thread_.get_id();
}

bool StoppableWorker::JoinLocked() {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  thread_.join();
  return true;
}

bool StoppableWorker::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseCv_.wait_for(lock, duration, [this] { return !running_.load(); });
  return running_.load();
}

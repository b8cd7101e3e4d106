/*
 * Runs queued tasks on one thread, batch by batch. Producers append to queue_ under mutex_ and
 * raise pending_, which Loop() polls without the lock before it takes the whole queue and runs it
 * unlocked. Stop() raises stopping_ and joins; Loop() leaves only when it finds the queue empty.
 */
#include "web/handler_thread.h"

#include <chrono>

namespace web {
namespace {

// Long enough to bridge the gap between two bursts of requests of a busy
// server (a client round trip), short enough to cost little when idle.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

HandlerThread::~HandlerThread() { Stop(); }

void HandlerThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void HandlerThread::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the first Start() stopping_ is still false, so early tasks are kept and run once the
    // thread starts.
    if (stopping_ && !thread_.joinable()) return;
    queue_.push_back(std::move(task));
    pending_.store(true, std::memory_order_release);
    // Clearing idle_ along with reading it lets only the first of several posts notify a sleeping
    // thread.
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

void HandlerThread::PostAll(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(stopping_ && !thread_.joinable())) {
      if (queue_.empty()) {
        queue_.swap(tasks);
      } else {
        for (Task& task : tasks) queue_.push_back(std::move(task));
      }
      pending_.store(true, std::memory_order_release);
      wake = idle_;
      idle_ = false;
    }
  }
  tasks.clear();
  if (wake) wake_.notify_one();
}

void HandlerThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

void HandlerThread::Loop() {
  std::vector<Task> batch;
  for (;;) {
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (!pending_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (queue_.empty() && !stopping_) {
        idle_ = true;
        wake_.wait(lock);
        idle_ = false;
      }
      if (queue_.empty()) return;  // stopping, and everything has run
      // batch is empty here, so the swap empties queue_ and the two vectors reuse each other's
      // capacity.
      batch.swap(queue_);
      pending_.store(false, std::memory_order_relaxed);
    }
    // Run without the lock, so a task may itself call Post(); its task lands in the next batch.
    for (Task& task : batch) task();
    batch.clear();
  }
}

}  // namespace web

#pragma once
// Fixed-capacity FIFO shared by several threads. Push and Pop refuse at once
// (timeoutMs 0), wait without limit (-1) or wait at most timeoutMs; outcomes
// are small integer codes, never exceptions. Waits use the steady clock.
//
// Threads: any number of producers and consumers. mutex_ guards every member;
// waiters are counted, so that each wake-up that frees room or brings an item
// reaches a waiter for as long as one is left.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

template <typename T>
class BoundedQueue {
 public:
  static constexpr int kOk = 0;
  static constexpr int kFull = -11;      // push refused, queue full
  static constexpr int kTimeout = -138;  // timed out, empty, or bad timeout

  explicit BoundedQueue(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  int Push(const T& item, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (Full()) {
      if (timeoutMs == 0) return kFull;
      if (timeoutMs < -1) return kTimeout;
      if (!Wait(notFull_, producersWaiting_, lock, timeoutMs) && Full()) return kTimeout;
    }
    items_.push_back(item);
    if (consumersWaiting_ > 0) notEmpty_.notify_one();
    return kOk;
  }

  // remove false peeks: out gets a copy of the front, which stays queued.
  int Pop(T& out, int timeoutMs, bool remove = true) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      if (timeoutMs == 0 || timeoutMs < -1) return kTimeout;
      if (!Wait(notEmpty_, consumersWaiting_, lock, timeoutMs) && items_.empty()) return kTimeout;
    }
    out = items_.front();
    if (remove) {
      items_.pop_front();
      if (producersWaiting_ > 0) notFull_.notify_one();
    }
    return kOk;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    // Every slot is free now: each waiting producer has room.
    if (producersWaiting_ > 0) notFull_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Threads blocked in Push or Pop right now (for tests and diagnostics).
  int ProducersWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return producersWaiting_;
  }
  int ConsumersWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return consumersWaiting_;
  }

 private:
  bool Full() const { return static_cast<int>(items_.size()) >= capacity_; }
  // One wait on cv, counted in waiters for its length; false when a timed
  // wait (timeoutMs > 0) ran out. A wake-up that finds the condition still
  // unmet starts a new wait of the full timeoutMs.
  static bool Wait(std::condition_variable& cv, int& waiters, std::unique_lock<std::mutex>& lock,
                   int timeoutMs) {
    ++waiters;
    bool woken = true;
    if (timeoutMs == -1) {
      cv.wait(lock);
    } else {
      woken = cv.wait_until(lock, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(timeoutMs)) != std::cv_status::timeout;
    }
    --waiters;
    return woken;
  }

  const int capacity_;
  std::deque<T> items_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  int consumersWaiting_ = 0;  // threads in notEmpty_.wait
  int producersWaiting_ = 0;  // threads in notFull_.wait
};

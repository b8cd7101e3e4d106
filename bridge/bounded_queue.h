#pragma once
// Fixed-capacity FIFO shared by several threads. Push and Pop refuse at once
// (timeoutMs 0), wait without limit (-1) or wait at most timeoutMs; outcomes
// are small integer codes, never exceptions. Waits use the steady clock.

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
      producerWaiting_ = true;
      if (timeoutMs < -1) {
        producerWaiting_ = false;
        return kTimeout;
      }
      if (timeoutMs == -1) {
        notFull_.wait(lock);
      } else if (notFull_.wait_until(lock, Deadline(timeoutMs)) == std::cv_status::timeout &&
                 Full()) {
        producerWaiting_ = false;
        return kTimeout;
      }
    }
    producerWaiting_ = false;
    items_.push_back(item);
    if (consumerWaiting_) notEmpty_.notify_one();
    return kOk;
  }

  // remove false peeks: out gets a copy of the front, which stays queued.
  int Pop(T& out, int timeoutMs, bool remove = true) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) {
      consumerWaiting_ = true;
      if (timeoutMs == 0 || timeoutMs < -1) {
        consumerWaiting_ = false;
        return kTimeout;
      }
      if (timeoutMs == -1) {
        notEmpty_.wait(lock);
      } else if (notEmpty_.wait_until(lock, Deadline(timeoutMs)) == std::cv_status::timeout &&
                 items_.empty()) {
        consumerWaiting_ = false;
        return kTimeout;
      }
    }
    consumerWaiting_ = false;
    out = items_.front();
    if (remove) {
      items_.pop_front();
      if (producerWaiting_) notFull_.notify_one();
    }
    return kOk;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    if (producerWaiting_) notFull_.notify_one();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  bool Full() const { return static_cast<int>(items_.size()) >= capacity_; }
  static std::chrono::steady_clock::time_point Deadline(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }

  const int capacity_;
  std::deque<T> items_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  bool consumerWaiting_ = false;
  bool producerWaiting_ = false;
};

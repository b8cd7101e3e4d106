#pragma once
// The single thread that runs every route and WebSocket handler.
//
// Post() may be called from any thread; tasks run one at a time in the order
// posted. The thread takes everything queued in one go and is woken only
// when it sleeps, so a busy I/O thread hands over batches cheaply; before it
// sleeps it polls a short while for more, since on a busy server the next
// task usually comes sooner than a sleep and a wake-up take.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace web {

class HandlerThread {
 public:
  using Task = std::function<void()>;

  HandlerThread() = default;
  ~HandlerThread();  // Joins like Stop().
  HandlerThread(const HandlerThread&) = delete;
  HandlerThread& operator=(const HandlerThread&) = delete;

  void Start();
  void Post(Task task);
  // Posts every task of `tasks` in order, with one lock and at most one
  // wake-up; leaves `tasks` empty.
  void PostAll(std::vector<Task>& tasks);
  // Runs what is still queued, then ends the thread and joins it. A task
  // posted later is dropped. Must not be called from the handler thread.
  void Stop();

 private:
  void Loop();

  std::atomic<bool> pending_{false};  // queue_ is non-empty; read without the lock
  std::mutex mutex_;  // guards queue_, idle_, stopping_
  std::condition_variable wake_;
  std::vector<Task> queue_;
  bool idle_ = false;  // the thread waits on wake_ and no notify is on its way
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace web

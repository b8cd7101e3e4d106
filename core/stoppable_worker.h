#pragma once
// One thread with a running flag, a pause that a stop ends at once, and the
// rules every owner of such a thread needs: a stop never waits for the
// thread it runs on, and a thread that such a stop leaves behind is joined at
// the next Start, Stop or Join from another thread, or by the destructor.
//
// Threads: Start, Stop, Join and SetThreadStarter from the owner's threads,
// any number of them; Stop also from the worker itself. Running and
// OnWorkerThread from any thread. Pause is meant for the worker. The wake
// hook runs on a stopping thread other than the worker.
//
// Locks, in this order: lifecycleMutex_ (the thread object and the starter;
// held over the whole of Start and of a Stop, join and wake hook included,
// so that a stop racing a start either stops the new thread or comes first),
// then pauseMutex_ (a leaf: the flag's clearing and the pauses). A stop on
// the worker takes neither lock: a caller that holds lifecycleMutex_ may be
// joining that very thread. An owner that holds a lock of its own over Start
// or Stop takes it before these.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class StoppableWorker {
 public:
  // Makes the thread that runs `body`; std::thread by default. Throws when no
  // thread can be had.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // `wake` (may be empty) ends a wait of the worker that Pause does not see
  // (a queue, a poll, a message loop). It is run by Stop on another thread,
  // after the flag is cleared and only when the worker was running, with
  // lifecycleMutex_ held.
  explicit StoppableWorker(std::function<void()> wake = {});
  // Stop; on the worker itself the thread is detached instead of joined
  // (after any Start still storing it; no stop may run meanwhile).
  // Declare the worker after every member its body and wake hook use, so
  // that it goes first.
  ~StoppableWorker();
  StoppableWorker(const StoppableWorker&) = delete;
  StoppableWorker& operator=(const StoppableWorker&) = delete;

  // For the next Start.
  void SetThreadStarter(ThreadStarter starter);

  // Sets the flag and runs `body` on a new thread; false, with nothing done,
  // when the worker runs. A thread left by a stop on itself is joined first
  // (detached when Start runs on it). When the thread cannot be made, the
  // starter's exception passes through and the worker stays stopped. `body`
  // must not throw; it ends when it sees Running() false.
  bool Start(std::function<void()> body);

  // Clears the flag and ends the pauses. From another thread also the wake
  // hook, then the join. On the worker itself it waits for nothing: the
  // thread is left for a later join. True when the worker was running.
  bool Stop();

  // Clears the flag and ends the pauses only; no lock, no wait. Any thread.
  // True when the worker was running.
  bool RequestStop();

  // Waits for a thread still there (one that ended or was stopped); false,
  // waiting for nothing, on that thread itself.
  bool Join();

  bool Running() const { return running_.load(); }
  // The id of the thread still there, running or left; none without one.
  std::thread::id ThreadId();
  // True on the worker's own thread while its body runs.
  bool OnWorkerThread() const { return workerId_->load() == std::this_thread::get_id(); }

  // Waits up to `duration` or until a stop; returns Running().
  bool Pause(std::chrono::milliseconds duration);

 private:
  bool JoinLocked();  // caller holds lifecycleMutex_

  const std::function<void()> wake_;
  std::mutex lifecycleMutex_;
  ThreadStarter starter_;  // guarded by lifecycleMutex_
  std::thread thread_;     // guarded by lifecycleMutex_
  std::atomic<bool> running_{false};
  // Set by the thread itself, so that a stop can tell it is inside; shared,
  // as a detached thread clears it after its owner may have gone.
  const std::shared_ptr<std::atomic<std::thread::id>> workerId_ =
      std::make_shared<std::atomic<std::thread::id>>();
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
};

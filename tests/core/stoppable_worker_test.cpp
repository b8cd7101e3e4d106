// The stoppable worker: its pause ends at a stop, a stop on the worker never
// waits for itself, a restart runs alone, and neither a destruction nor a
// stop racing a start leaves a thread running or hangs.

#include "core/stoppable_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto kLongPause = std::chrono::milliseconds(60000);
// Far below kLongPause, far above any scheduling delay of a loaded machine.
constexpr auto kPromptly = std::chrono::milliseconds(20000);

// Runs `body` once the worker has set its flag, then pauses until stopped.
std::function<void()> PauseUntilStopped(StoppableWorker& worker, std::promise<void>* started = nullptr) {
  return [&worker, started] {
    if (started) started->set_value();
    while (worker.Pause(kLongPause)) {
    }
  };
}

TEST(StoppableWorker, StopEndsThePauseAndJoins) {
  StoppableWorker worker;
  std::promise<void> started;
  ASSERT_TRUE(worker.Start(PauseUntilStopped(worker, &started)));
  started.get_future().wait();
  EXPECT_TRUE(worker.Running());
  EXPECT_FALSE(worker.OnWorkerThread());
  EXPECT_FALSE(worker.Start([] {})) << "a running worker starts nothing";

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kPromptly);
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Stop()) << "a second stop finds nothing running";
  EXPECT_FALSE(worker.Pause(kLongPause)) << "a stopped worker does not pause";
}

// The wake hook ends a wait that the pause does not see, only from another
// thread and only for a running worker.
TEST(StoppableWorker, WakeEndsTheWorkersOwnWait) {
  std::atomic<int> wakes{0};
  std::promise<void> woken;
  StoppableWorker worker([&] {
    if (++wakes == 1) woken.set_value();
  });
  EXPECT_FALSE(worker.Stop());
  EXPECT_EQ(wakes, 0);
  std::future<void> wait = woken.get_future();
  ASSERT_TRUE(worker.Start([&] { wait.wait(); }));
  EXPECT_TRUE(worker.Stop());
  EXPECT_EQ(wakes, 1);
}

// A stop on the worker clears the flag and returns at once; the thread it
// leaves is joined by the next stop from outside, and runs no wake hook.
TEST(StoppableWorker, StopOnTheWorkerItselfDoesNotWaitForItself) {
  std::atomic<int> wakes{0};
  StoppableWorker worker([&] { ++wakes; });
  std::promise<bool> inside;
  std::promise<bool> result;
  ASSERT_TRUE(worker.Start([&] {
    inside.set_value(worker.OnWorkerThread());
    result.set_value(worker.Stop());
  }));
  EXPECT_TRUE(inside.get_future().get());
  EXPECT_TRUE(result.get_future().get());
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Stop());
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(worker.Join());
}

// After a stop, and after a stop the worker made on itself, a start runs a
// fresh thread, and only once the old one has ended.
TEST(StoppableWorker, StartAfterStopRunsAFreshThreadAlone) {
  StoppableWorker worker;
  std::atomic<int> bodies{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> inBody{false};
  std::promise<void> stoppedItself;
  auto body = [&](bool stopItself, std::promise<void>* done) {
    return [&, stopItself, done] {
      if (inBody.exchange(true)) ++overlaps;
      ++bodies;
      if (stopItself) {
        worker.Stop();
        done->set_value();
        // Still running when the next start comes: that start must wait.
        std::this_thread::sleep_for(100ms);
      }
      while (worker.Pause(kLongPause)) {
      }
      inBody = false;
    };
  };
  ASSERT_TRUE(worker.Start(body(false, nullptr)));
  EXPECT_TRUE(worker.Stop());
  ASSERT_TRUE(worker.Start(body(true, &stoppedItself)));
  stoppedItself.get_future().wait();
  ASSERT_TRUE(worker.Start(body(false, nullptr)));
  EXPECT_TRUE(worker.Running());
  EXPECT_TRUE(worker.Stop());
  EXPECT_EQ(bodies, 3);
  EXPECT_EQ(overlaps, 0);
}

TEST(StoppableWorker, DestructionStopsAndJoinsARunningWorker) {
  std::atomic<bool> ended{false};
  std::promise<void> started;
  auto worker = std::make_unique<StoppableWorker>();
  ASSERT_TRUE(worker->Start([&, w = worker.get()] {
    started.set_value();
    while (w->Pause(kLongPause)) {
    }
    ended = true;
  }));
  started.get_future().wait();
  worker.reset();
  EXPECT_TRUE(ended);
}

// The worker destroys its own owner: the thread goes on detached and must
// touch nothing of the destroyed object (AddressSanitizer sees it).
TEST(StoppableWorker, DestructionOnTheWorkerItselfDetaches) {
  auto worker = std::make_unique<StoppableWorker>();
  std::promise<void> destroyed;
  std::future<void> done = destroyed.get_future();
  StoppableWorker* raw = worker.get();
  std::unique_ptr<StoppableWorker>* owner = &worker;
  ASSERT_TRUE(raw->Start([owner, &destroyed] {
    owner->reset();
    destroyed.set_value();
  }));
  done.wait();
  EXPECT_EQ(worker, nullptr);
  std::this_thread::sleep_for(50ms);  // lets the detached thread finish its tail
}

// A start that cannot have its thread leaves the worker stopped, and the next
// start tries again.
TEST(StoppableWorker, StartWhoseThreadCannotBeMadeLeavesItStopped) {
  StoppableWorker worker;
  int starts = 0;
  worker.SetThreadStarter([&](std::function<void()> body) {
    if (++starts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  EXPECT_THROW(worker.Start([] {}), std::system_error);
  EXPECT_FALSE(worker.Running());
  std::promise<void> ran;
  ASSERT_TRUE(worker.Start([&] { ran.set_value(); }));
  ran.get_future().wait();
  worker.Stop();
  EXPECT_EQ(starts, 2);
}

// Starts and stops from two threads at once: every stop that finds the worker
// running ends the thread it joins, nothing hangs, and no two bodies overlap.
TEST(StoppableWorker, StopsRacingStartsNeverHang) {
  StoppableWorker worker([] {});
  std::atomic<int> inBody{0};
  std::atomic<int> overlaps{0};
  auto body = [&] {
    if (inBody.fetch_add(1) != 0) ++overlaps;
    while (worker.Pause(kLongPause)) {
    }
    inBody.fetch_sub(1);
  };
  constexpr int kRounds = 300;
  std::thread starter([&] {
    for (int i = 0; i < kRounds; ++i) worker.Start(body);
  });
  std::thread stopper([&] {
    for (int i = 0; i < kRounds; ++i) worker.Stop();
  });
  starter.join();
  stopper.join();
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_EQ(inBody, 0);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace

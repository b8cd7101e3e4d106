/*
 * Checks a bounded FIFO queue through its return codes, its elapsed times and the order of the
 * values that come out. Push and Pop share one timeout convention in milliseconds: 0 returns at
 * once, a positive value waits that long at most, -1 waits without limit, and anything below -1 is
 * refused without waiting. The blocking cases run one side on another thread, bring it into its
 * wait, then act from the test thread and look at the result. The last case runs producers and
 * consumers together and accounts for each value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "tests/support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using Queue = BoundedQueue<int>;

TEST(BoundedQueue, RefusalsLeaveQueueAndOutUntouched) {
  Queue q(1);
  ASSERT_EQ(q.Push(1, 0), 0);

  struct Case {
    const char* name;
    int timeoutMs;
    int expected;
  };
  for (const Case& c : {Case{"full, no wait", 0, -11}, Case{"full, negative below -1", -2, -138},
                        Case{"full, very negative", -1000, -138}}) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(q.Push(2, c.timeoutMs), c.expected);
    // A generous bound for a slow machine: it only has to tell an immediate return from a real
    // wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "must not wait";
    EXPECT_EQ(q.Size(), 1u);
  }
  int out = 0;
  ASSERT_EQ(q.Pop(out, 0), 0);
  EXPECT_EQ(out, 1) << "the refused pushes changed the queue";

  for (int timeoutMs : {0, -2, -50}) {
    int untouched = 77;
    const auto start = Clock::now();
    EXPECT_EQ(q.Pop(untouched, timeoutMs), -138) << timeoutMs;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(untouched, 77);
    // With false as the third argument Pop only peeks; a peek that finds nothing must leave the
    // output alone as well.
    EXPECT_EQ(q.Pop(untouched, timeoutMs, false), -138) << "peek " << timeoutMs;
    EXPECT_EQ(untouched, 77);
  }
}

TEST(BoundedQueue, TimedPopWaitsAtLeastItsTimeout) {
  Queue q(4);
  int out = 5;
  const auto start = Clock::now();
  EXPECT_EQ(q.Pop(out, 30), -138);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(out, 5);
}

TEST(BoundedQueue, TimedPushOnFullQueueWaitsAtLeastItsTimeout) {
  Queue q(1);
  ASSERT_EQ(q.Push(1, 0), 0);
  const auto start = Clock::now();
  // A full queue gives -138 once a timed wait runs out, but -11 when the caller asked for no wait.
  EXPECT_EQ(q.Push(2, 30), -138);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, PushDuringWaitingPopWakesIt) {
  // Covers the unlimited and the timed wait. The 5 s bound below is shorter than the 10 s timeout,
  // so a consumer that finds the item only when its time runs out still fails.
  for (int timeoutMs : {-1, 10000}) {
    SCOPED_TRACE(timeoutMs);
    Queue q(2);
    auto popped = std::async(std::launch::async, [&q, timeoutMs] {
      int out = 0;
      const int rc = q.Pop(out, timeoutMs);
      return std::make_pair(rc, out);
    });
    // Gives the consumer time to reach its wait. If it is late, Pop finds the item already there
    // and the case passes without testing the wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    ASSERT_EQ(q.Push(42, 0), 0);
    const auto result = popped.get();
    EXPECT_EQ(result.first, 0);
    EXPECT_EQ(result.second, 42);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(BoundedQueue, PeekReturnsTheFrontWithoutRemovingIt) {
  Queue q(3);
  ASSERT_EQ(q.Push(7, 0), 0);
  ASSERT_EQ(q.Push(8, 0), 0);
  int a = 0;
  int b = 0;
  EXPECT_EQ(q.Pop(a, 0, false), 0);
  EXPECT_EQ(q.Pop(b, 0, false), 0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueue, KeepsOrderAcrossMixedOperations) {
  Queue q(3);
  int next = 0;
  int expected = 0;
  int out = 0;
  // Pushes until full, pops some, peeks, and pushes again, many times round.
  for (int round = 0; round < 50; ++round) {
    while (q.Push(next, 0) == 0) ++next;
    EXPECT_EQ(q.Size(), 3u);
    // Pops 1, 2, then 3 items in turn, so the fill level varies. Round 0 pushes 0 to 2 and pops 0;
    // round 1 pushes 3 and pops 1 and 2; round 2 pushes 4 and 5 and pops 3 to 5, leaving the queue
    // empty.
    for (int i = 0; i < 1 + round % 3; ++i) {
      ASSERT_EQ(q.Pop(out, 0, false), 0);
      EXPECT_EQ(out, expected);
      ASSERT_EQ(q.Pop(out, 0), 0);
      EXPECT_EQ(out, expected++);
    }
  }
  while (q.Pop(out, 0) == 0) EXPECT_EQ(out, expected++);
  // A refused push does not advance next, so equality means that each accepted value came out
  // once.
  EXPECT_EQ(expected, next);
}

TEST(BoundedQueue, ClearEmptiesAndLetsAWaitingProducerIn) {
  Queue q(2);
  ASSERT_EQ(q.Push(1, 0), 0);
  ASSERT_EQ(q.Push(2, 0), 0);
  auto pushed = std::async(std::launch::async, [&q] { return q.Push(3, -1); });
  ASSERT_EQ(pushed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  q.Clear();
  EXPECT_EQ(pushed.get(), 0);
  int out = 0;
  ASSERT_EQ(q.Pop(out, 0), 0);
  EXPECT_EQ(out, 3);
  // Only 3 was left, so Clear dropped both 1 and 2.
  EXPECT_EQ(q.Pop(out, 0), -138);
}

TEST(BoundedQueue, RemovingPopLetsAWaitingProducerIn) {
  Queue q(1);
  ASSERT_EQ(q.Push(1, 0), 0);
  auto pushed = std::async(std::launch::async, [&q] { return q.Push(2, 10000); });
  ASSERT_EQ(pushed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  int out = 0;
  ASSERT_EQ(q.Pop(out, 0), 0);
  EXPECT_EQ(pushed.get(), 0);
  ASSERT_EQ(q.Pop(out, 0), 0);
  EXPECT_EQ(out, 2);
}

// Each wake-up must reach a waiter while any is left: with the waiters
// counted, the second blocked producer (consumer) is woken by the second pop
// (push) although the first one already left its wait.
TEST(BoundedQueue, TwoBlockedProducersAndTwoBlockedConsumersAreAllWoken) {
  const auto waitFor = [](const std::function<bool()>& condition) {
    return test_support::WaitUntil(condition, std::chrono::seconds(10));
  };
  for (int timeoutMs : {-1, 20000}) {
    SCOPED_TRACE(timeoutMs);
    Queue full(1);
    ASSERT_EQ(full.Push(0, 0), 0);
    auto first = std::async(std::launch::async, [&] { return full.Push(1, timeoutMs); });
    auto second = std::async(std::launch::async, [&] { return full.Push(2, timeoutMs); });
    // Both producers must be waiting before the first pop; one arriving later could find room and
    // never need a wake-up.
    ASSERT_TRUE(waitFor([&] { return full.ProducersWaiting() == 2; }));
    std::set<int> values;
    int out = -1;
    for (int i = 0; i < 3; ++i) {
      // Each pop frees the one slot; the next value comes from a woken producer.
      ASSERT_EQ(full.Pop(out, 5000), 0) << "pop " << i;
      // Collected in a set because either producer may be woken first: 0 comes out first, then 1
      // and 2 in either order.
      values.insert(out);
    }
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a producer missed its wake-up with room free";
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(values, (std::set<int>{0, 1, 2}));

    Queue empty(4);
    auto takeOne = [&] {
      int value = 0;
      // -1 marks a failed pop and cannot be confused with the pushed 7 and 8.
      return empty.Pop(value, timeoutMs) == 0 ? value : -1;
    };
    auto third = std::async(std::launch::async, takeOne);
    auto fourth = std::async(std::launch::async, takeOne);
    ASSERT_TRUE(waitFor([&] { return empty.ConsumersWaiting() == 2; }));
    ASSERT_EQ(empty.Push(7, 0), 0);
    // The second push comes once the first consumer has left its wait.
    ASSERT_TRUE(waitFor([&] { return empty.ConsumersWaiting() == 1 && empty.Size() == 0; }));
    ASSERT_EQ(empty.Push(8, 0), 0);
    ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(fourth.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "a consumer missed its wake-up with an item queued";
    EXPECT_EQ((std::set<int>{third.get(), fourth.get()}), (std::set<int>{7, 8}));
  }
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  Queue q(8);
  std::atomic<int> consumed{0};
  std::vector<std::vector<int>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Refusing, timed and unlimited pushes, several of them waiting at once.
        const int value = p * kPerProducer + i;
        const int timeoutMs = i % 4 == 0 ? 0 : (i % 4 == 1 ? 1 : (i % 4 == 2 ? 5 : -1));
        while (q.Push(value, timeoutMs) != 0) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&q, &consumed, &seen, c] {
      int lastPerProducer[kProducers];
      for (int& v : lastPerProducer) v = -1;
      while (consumed.load() < kProducers * kPerProducer) {
        int out = 0;
        // The short timeout brings each consumer back to the shared count. With an unlimited wait,
        // one could stay blocked after another had taken the last value.
        if (q.Pop(out, 5) != 0) continue;
        ++consumed;
        // Each consumer appends only to its own vector, and the outer one is sized before the
        // threads start, so no lock is needed.
        seen[c].push_back(out);
        // Values of one producer arrive in its order, also at each consumer.
        const int producer = out / kPerProducer;
        EXPECT_GT(out, lastPerProducer[producer]);
        lastPerProducer[producer] = out;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  size_t total = 0;
  for (const auto& v : seen) {
    all.insert(v.begin(), v.end());
    total += v.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kProducers * kPerProducer));
  // The total of 8000 rules out a net loss, and as many distinct values rule out a duplicate
  // hiding a lost one.
  EXPECT_EQ(all.size(), total);
}

}  // namespace

// The command dispatcher without a camera on the line: the pan/tilt test and
// the spacing rule, the queue-full refusals, request ids, failures without a
// client and with a link that never comes up, and the stop rules. Runs
// natively and under Wine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camera/serial_command_dispatcher.h"
#include "tests/camera/camera_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Dispatcher = SerialCommandDispatcher;
using camera_test::Results;
using test_support::WaitUntil;
using testing::ElementsAre;

constexpr const char* kMove = "/ctrl/pt?action=pt&pan_speed=5&tilt_speed=3";

TEST(DispatcherRulesTest, PanTiltMoveTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kMove, true},
      {"/CTRL/PT?ACTION=PT&PAN_SPEED=5&TILT_SPEED=3", true},
      {"/ctrl/pt?tilt_speed=1&pan_speed=2&action=pt", true},  // any order
      {"/x?tilt_speed=1&/ctrl/pt&pan_speed=2&action=pt", true},  // anywhere
      {"/ctrl/pt?action=pt&pan_speed=5", false},  // no tilt_speed=
      {"/ctrl/pt?action=query&detail=y", false},
      {"/ctrl/pt?action=stop&pan_speed=0&tilt_speed=0", false},
      {"/ctrl/get?k=iso", false},
      {"", false},
  };
  for (const auto& [path, move] : cases) EXPECT_EQ(Dispatcher::IsPtzMovePath(path), move) << path;
}

TEST(DispatcherRulesTest, SendSpacing) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"/ctrl/get?k=iso", 50},
      {"/ctrl/pt?action=query&detail=y", 100},
      {"/CTRL/PT?action=stop", 100},
      {"/ctrl/set?sht_operation=Angle", 100},
      {"/ctrl/get?k=shutter_time", 100},
      {"/ctrl/set?SHUTTER_ANGLE=180", 100},
      {"/ctrl/pt?action=pt&pan_speed=5", 100},  // not a move, still a pan/tilt path
      {"/app_data/thm_1.jpg", 50},
      {"", 50},
  };
  for (const auto& [path, ms] : cases) EXPECT_EQ(Dispatcher::SendSpacingMs(path), ms) << path;
}

class DispatcherTest : public camera_test::CameraLogTest {};

TEST_F(DispatcherTest, FullQueueRefusesOrdinaryRequestsAndUnqueuedMarkers) {
  CameraControl camera;
  Dispatcher dispatcher(&camera, 1024, 10);  // never started: nothing drains
  Results results;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, results.Callback())) << i;
  }
  std::string error = "stale";
  EXPECT_FALSE(dispatcher.EnqueueUiRequest("/ctrl/get?k=wb", 1000, results.Callback(), &error));
  EXPECT_EQ(error, "enqueue failed, rc=-11");

  // No marker stands in the queue: the move is kept pending but refused.
  error.clear();
  EXPECT_FALSE(dispatcher.EnqueueUiRequest(kMove, 1000, results.Callback(), &error));
  EXPECT_EQ(error, "enqueue failed, rc=-11");
  EXPECT_FALSE(dispatcher.EnqueueUiRequest(kMove, 1000, nullptr, nullptr));  // outputs optional

  EXPECT_THAT(DispatcherMessages(),
              ElementsAre("evt=enqueue_failed source=ui path=/ctrl/get?k=wb rc=-11",
                          "evt=enqueue_failed source=ui path=dedup_ptz_marker rc=-11",
                          "evt=enqueue_failed source=ui path=dedup_ptz_marker rc=-11"));
  EXPECT_TRUE(results.Snapshot().empty());
}

TEST_F(DispatcherTest, MoveWhileMarkerQueuedIsAcceptedWithFullQueue) {
  CameraControl camera;
  Dispatcher dispatcher(&camera, 2, 10);
  std::string error = "stale";
  EXPECT_TRUE(dispatcher.EnqueueUiRequest(kMove, 1000, nullptr, &error));  // move + marker
  EXPECT_EQ(error, "");
  EXPECT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, nullptr));  // queue now full
  EXPECT_FALSE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, nullptr));
  error = "stale";
  EXPECT_TRUE(dispatcher.EnqueueUiRequest(kMove, 1000, nullptr, &error));  // replaces the pending move
  EXPECT_EQ(error, "");
}

// The idle worker waits without a time limit: Stop must still end it, idle
// or with a queue too full for the stop request.
TEST_F(DispatcherTest, StopEndsAnIdleWorkerAndOneWhoseQueueIsFull) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  {
    Dispatcher idle(&camera, 4, 10);
    ASSERT_TRUE(idle.Start());
    std::this_thread::sleep_for(50ms);
    const auto begin = Clock::now();
    idle.Stop();
    EXPECT_LT(Clock::now() - begin, 2s);
  }
  Dispatcher dispatcher(&camera, 2, 10);
  ASSERT_TRUE(dispatcher.Start());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // The first request's callback holds the worker while the queue fills.
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, [&](const Dispatcher::DispatchResult&) {
    released.wait();
    ++done;
  }));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.EnqueueUiRequest("/ctrl/get?k=wb", 1000, [&](const auto&) { ++done; }) == false; }, 5s));
  std::thread stopper([&] { dispatcher.Stop(); });  // its stop request finds the queue full
  std::this_thread::sleep_for(100ms);
  release.set_value();
  stopper.join();
  EXPECT_LT(done.load(), 3) << "the worker went on through the queue after the stop";
}

// A stop that finds the worker busy leaves its stop request in the queue; the
// worker of the next start must not take it for its own stop.
TEST_F(DispatcherTest, StartAfterAStopThatFoundTheWorkerBusySendsAgain) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  Dispatcher dispatcher(&camera, 1024, 10);
  ASSERT_TRUE(dispatcher.Start());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, [&](const Dispatcher::DispatchResult&) {
    busy = true;
    released.wait();
  }));
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }, 5s));
  std::thread stopper([&] { dispatcher.Stop(); });
  std::this_thread::sleep_for(100ms);  // the stop request is queued behind the busy worker
  release.set_value();
  stopper.join();

  ASSERT_TRUE(dispatcher.Start());
  Results results;
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=wb", 1000, results.Callback()));
  ASSERT_TRUE(results.WaitFor(1, 5s)) << "the restarted worker sent nothing";
  EXPECT_EQ(results.Snapshot()[0].path, "/ctrl/get?k=wb");
  dispatcher.Stop();
}

// No client: one send, no retry, code 500. Ids count 1, 2, 3 ...; a move
// that queues a marker uses two ids.
TEST_F(DispatcherTest, WithoutClientEachRequestFailsOnceWith500AndIdsCount) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  Dispatcher dispatcher(&camera, 1024, 10);
  ASSERT_TRUE(dispatcher.Start());
  EXPECT_TRUE(dispatcher.Start());  // already running
  Results results;
  // A completion callback that throws does not end the worker.
  auto record = results.Callback();
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, [&](const Dispatcher::DispatchResult& r) {
    record(r);
    throw std::runtime_error("callback failed");
  }));  // id 1
  ASSERT_TRUE(results.WaitFor(1, 5s));
  ASSERT_TRUE(dispatcher.EnqueueUiRequest(kMove, 1000, results.Callback()));  // id 2, marker 3
  ASSERT_TRUE(results.WaitFor(2, 5s));
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=wb", 1000, results.Callback()));  // id 4
  ASSERT_TRUE(results.WaitFor(3, 5s));
  dispatcher.Stop();

  const auto list = results.Snapshot();
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {1, "/ctrl/get?k=iso"}, {2, kMove}, {4, "/ctrl/get?k=wb"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i].id, want[i].first);
    EXPECT_EQ(list[i].path, want[i].second);
    EXPECT_EQ(list[i].code, 500);
    EXPECT_FALSE(list[i].ok);
    EXPECT_EQ(list[i].body, "");
    EXPECT_EQ(list[i].error, "No Serial Client initialized");
    EXPECT_EQ(list[i].latencyMs, 0);
  }
  EXPECT_THAT(DispatcherMessages(),
              ElementsAre("evt=start interval_ms=10",
                          " evt=send_failed id=1 source=ui code=500 err=No Serial Client initialized",
                          " evt=send_failed id=2 source=ui code=500 err=No Serial Client initialized",
                          " evt=send_failed id=4 source=ui code=500 err=No Serial Client initialized",
                          "evt=stop"));
}

// Three moves while the worker is held up by the spacing of three earlier
// requests: only the newest goes out, once, with its own id and callback.
TEST_F(DispatcherTest, MovesWhileBusyCollapseIntoTheNewest) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  Dispatcher dispatcher(&camera, 1024, 10);
  Results ordinary, first, second, third;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, ordinary.Callback()));  // ids 1-3
  }
  ASSERT_TRUE(dispatcher.EnqueueUiRequest(kMove, 1000, first.Callback()));        // id 4, marker 5
  ASSERT_TRUE(dispatcher.EnqueueUiRequest(kMove, 1000, second.Callback()));       // id 6
  ASSERT_TRUE(dispatcher.EnqueueUiRequest(kMove + std::string("&n=3"), 1000, third.Callback()));  // id 7
  dispatcher.Start();
  ASSERT_TRUE(third.WaitFor(1, 5s));
  ASSERT_TRUE(ordinary.WaitFor(3, 5s));
  std::this_thread::sleep_for(150ms);  // room for anything that should not come
  dispatcher.Stop();

  EXPECT_TRUE(first.Snapshot().empty());
  EXPECT_TRUE(second.Snapshot().empty());
  ASSERT_EQ(third.Snapshot().size(), 1u);
  EXPECT_EQ(third.Snapshot()[0].id, 7u);
  EXPECT_EQ(third.Snapshot()[0].path, kMove + std::string("&n=3"));
  const auto failed = MessagesStarting("SerialDispatcher", " evt=send_failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[3], " evt=send_failed id=7 source=ui code=500 err=No Serial Client initialized");
}

TEST_F(DispatcherTest, LinkThatNeverComesUpGivesSixSendsThenCode203) {
  CameraControl camera;
  camera.SetSerialPort(camera_test::MissingPortName());
  camera.Initialize();
  Dispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();
  Results results;
  const auto start = Clock::now();
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, results.Callback()));
  ASSERT_TRUE(results.WaitFor(1, 10s));
  const auto elapsed = Clock::now() - start;
  dispatcher.Stop();

  EXPECT_GE(elapsed, 250ms);  // five sleeps of 50 ms
  const auto result = results.Snapshot().at(0);
  EXPECT_EQ(result.id, 1u);
  EXPECT_EQ(result.code, 203);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(result.error, "Camera is reconnecting");
  EXPECT_EQ(result.latencyMs, 0);
  std::vector<std::string> want = {"evt=start interval_ms=10"};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    want.push_back(" evt=send_retry_203 id=1 source=ui attempt=" + std::to_string(attempt) +
                   " backoff_ms=50 path=/ctrl/get?k=iso");
  }
  want.push_back(" evt=send_failed id=1 source=ui code=203 err=Camera is reconnecting");
  want.push_back("evt=stop");
  EXPECT_EQ(DispatcherMessages(), want);
}

// A stop during retries ends them: the request fails with its last status.
// Its completion callback runs while the stop joins the worker; a stop from
// there finds the dispatcher stopping and does nothing.
TEST_F(DispatcherTest, StopDuringRetriesEndsThemAndAStopFromTheCallbackDoesNothing) {
  CameraControl camera;
  camera.SetSerialPort(camera_test::MissingPortName());
  camera.Initialize();
  Dispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();
  Results results;
  std::atomic<int> thrown{0};
  auto done = results.Callback();
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, [&](const Dispatcher::DispatchResult& r) {
    try {
      dispatcher.Stop();
    } catch (const std::system_error&) {
      ++thrown;
    }
    done(r);
  }));
  ASSERT_TRUE(WaitUntil([&] { return !MessagesStarting("SerialDispatcher", " evt=send_retry_203").empty(); }, 10s));
  dispatcher.Stop();

  ASSERT_EQ(results.Snapshot().size(), 1u);
  EXPECT_EQ(results.Snapshot()[0].code, 203);
  EXPECT_EQ(results.Snapshot()[0].error, "Camera is reconnecting");
  EXPECT_EQ(thrown.load(), 0);
  EXPECT_LT(MessagesStarting("SerialDispatcher", " evt=send_retry_203").size(), 5u);
  EXPECT_THAT(MessagesStarting("SerialDispatcher", " evt=send_failed"),
              ElementsAre(" evt=send_failed id=1 source=ui code=203 err=Camera is reconnecting"));
}

TEST_F(DispatcherTest, StopWakesIdleWorkerAndLaterRequestsAreNeverSent) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  Dispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();
  std::this_thread::sleep_for(50ms);  // let the worker reach its wait
  const auto start = Clock::now();
  dispatcher.Stop();
  EXPECT_LT(Clock::now() - start, 5s);  // woken, not left to time out
  dispatcher.Stop();  // does nothing

  Results results;
  EXPECT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, results.Callback()));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(results.Snapshot().empty());
  EXPECT_THAT(DispatcherMessages(), ElementsAre("evt=start interval_ms=10", "evt=stop"));
}

TEST_F(DispatcherTest, StopOnTheWorkerIsRefusedAndTheWorkerEnds) {
  CameraControl camera;
  camera.ReleaseSerialClient();
  auto dispatcher = std::make_unique<Dispatcher>(&camera, 1024, 10);
  dispatcher->Start();
  std::atomic<int> refusals{0};
  Results later;
  ASSERT_TRUE(dispatcher->EnqueueUiRequest("/ctrl/get?k=iso", 1000,
                                           [&](const Dispatcher::DispatchResult&) {
                                             try {
                                               dispatcher->Stop();
                                             } catch (const std::system_error& e) {
                                               if (e.code() == std::errc::resource_deadlock_would_occur) {
                                                 ++refusals;
                                               }
                                             }
                                           }));
  ASSERT_TRUE(WaitUntil([&] { return refusals.load() == 1; }, 5s));
  // The worker saw the cleared flag and ends; nothing more is sent.
  EXPECT_TRUE(dispatcher->EnqueueUiRequest("/ctrl/get?k=wb", 1000, later.Callback()));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(later.Snapshot().empty());
  dispatcher.reset();  // joins the worker left behind
}

}  // namespace

// The camera controller and the dispatcher through the real bridge, with the
// simulated camera on a pseudo-terminal: spacing seen on the camera's side,
// pan/tilt moves collapsed on the wire, a device switch under traffic, the
// poll rotation driven through its clock seam, and answers reaching the
// raw-response callback (plain and TLS) until the dispatcher stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "tests/camera/camera_test_support.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Dispatcher = SerialCommandDispatcher;
using Peer = CameraControlTestPeer;
using camera_test::Responses;
using camera_test::Results;
using test_support::WaitUntil;
using testing::ElementsAre;

constexpr auto kLinkWait = 10s;
constexpr auto kWireWait = 10s;
// The simulator stamps a request when its thread reads it; a late wake-up of
// that thread on a busy machine stamps the earlier of two requests late and
// shortens the gap it sees by that much. Host-side sleeps only lengthen gaps.
constexpr auto kReadJitter = 15ms;

std::vector<std::string> Targets(const CameraSimulator& sim) {
  std::vector<std::string> targets;
  for (const auto& request : sim.Requests()) targets.push_back(request.target);
  return targets;
}

class CameraWireTest : public camera_test::CameraLogTest {
 protected:
  // Points the camera at the simulator and waits for the link.
  ::testing::AssertionResult Connect(CameraControl& camera, CameraSimulator& sim,
                                     const std::string& scheme = "http") {
    camera.SetSerialPort(sim.PortPath());
    camera.SetEndpointScheme(scheme);
    camera.SetTlsVerify(false);  // the simulator's test certificate
    camera.Initialize();
    if (!WaitUntil([&] { return Peer::LinkUp(camera); }, kLinkWait)) {
      return ::testing::AssertionFailure() << "link to " << sim.PortPath() << " did not come up";
    }
    return ::testing::AssertionSuccess();
  }
};

// A camera linked to a started simulator, with a started dispatcher over it.
// Declared in this order so that the dispatcher stops first and the
// simulator last.
struct DispatchedCamera {
  CameraSimulator sim;
  CameraControl camera;
  Dispatcher dispatcher{&camera, 1024, 10};
};

class DispatchedWireTest : public CameraWireTest {
 protected:
  ::testing::AssertionResult Begin(const std::string& scheme = "http") {
    linked_.sim.Start();
    ::testing::AssertionResult connected = Connect(linked_.camera, linked_.sim, scheme);
    linked_.dispatcher.Start();
    return connected;
  }
  DispatchedCamera linked_;
};

TEST_F(DispatchedWireTest, SendsKeepTheirSpacingOnTheWire) {
  auto& [sim, camera, dispatcher] = linked_;
  ASSERT_TRUE(Begin());
  Results results;

  // Each path with the gap that must follow its first send.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> plan = {
      {"/ctrl/get?k=iso", 50ms},        {"/ctrl/get?k=wb", 50ms},
      {"/ctrl/pt?action=query&detail=y", 100ms}, {"/ctrl/get?k=iso", 50ms},
      {"/ctrl/get?k=shutter_time", 100ms},       {"/ctrl/pt?action=pt&pan_speed=1", 100ms},
      {"/ctrl/get?k=focus", 0ms}};
  const auto enqueuedAt = Clock::now();
  for (const auto& step : plan) ASSERT_TRUE(dispatcher.EnqueueUiRequest(step.first, 1000, results.Callback()));
  ASSERT_TRUE(sim.WaitForRequests(plan.size(), kWireWait));
  dispatcher.Stop();

  const auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), plan.size());
  EXPECT_LT(requests[0].at - enqueuedAt, 2s);  // the first one goes out at once
  for (size_t i = 0; i + 1 < plan.size(); ++i) {
    EXPECT_EQ(requests[i].target, plan[i].first);
    const auto gap = requests[i + 1].at - requests[i].at;
    EXPECT_GE(gap, plan[i].second - kReadJitter) << "after " << i << " " << plan[i].first << " "
                                   << std::chrono::duration_cast<std::chrono::microseconds>(gap).count();
    EXPECT_LT(gap, plan[i].second + 2s) << "after " << plan[i].first;
  }
  // Over the whole run only the first read's lateness counts.
  std::chrono::milliseconds planned{0};
  for (const auto& step : plan) planned += step.second;
  EXPECT_GE(requests.back().at - requests.front().at, planned - kReadJitter);
  // Accepted sends are not reported.
  EXPECT_TRUE(results.Snapshot().empty());
  EXPECT_THAT(DispatcherMessages(), ElementsAre("evt=start interval_ms=10", "evt=stop"));
  EXPECT_TRUE(sim.UnexpectedFrames().empty());
}

TEST_F(DispatchedWireTest, MovesWhileBusyGoOutOnceAsTheNewest) {
  auto& [sim, camera, dispatcher] = linked_;
  ASSERT_TRUE(Begin());
  std::vector<std::string> expected;
  ASSERT_TRUE(camera_test::EnqueueMovesBehindBusyWorker(dispatcher, expected));
  ASSERT_TRUE(sim.WaitForRequests(expected.size(), kWireWait));
  std::this_thread::sleep_for(200ms);  // room for a move that should not come
  dispatcher.Stop();
  EXPECT_EQ(Targets(sim), expected);
}

// The serial-port refresh after a device change: Initialize on the running
// client keeps the link for the same port and baud rate, and moves it for
// another port; the forwarder stays installed on the same client.
TEST_F(CameraWireTest, InitializeAgainKeepsTheLinkForTheSamePortAndMovesItForAnother) {
  CameraSimulator first;
  CameraSimulator second;
  first.Start();
  second.Start();
  CameraControl camera;
  Responses responses;
  camera.SetSerialResponseCallback(responses.Callback());
  ASSERT_TRUE(Connect(camera, first));
  const SerialHttpClient* client = Peer::Client(camera);

  camera.SetEndpointHost("camera.local");  // a new endpoint travels with it
  camera.Initialize();
  EXPECT_TRUE(Peer::LinkUp(camera));
  EXPECT_EQ(first.NewChannelCount(), 1);
  EXPECT_EQ(first.CloseChannelCount(), 0);
  ASSERT_TRUE(camera.SendRequest("/ctrl/get?k=iso", 1000));
  ASSERT_TRUE(responses.WaitFor(1, kWireWait));
  EXPECT_EQ(first.Requests().at(0).Header("Host").value_or(""), "camera.local");

  camera.SetSerialPort(second.PortPath());
  camera.Initialize();
  EXPECT_EQ(Peer::Client(camera), client);  // restarted, not replaced
  ASSERT_TRUE(WaitUntil([&] { return Peer::LinkUp(camera); }, kLinkWait));
  EXPECT_TRUE(WaitUntil([&] { return first.CloseChannelCount() == 1; }, kWireWait));
  ASSERT_TRUE(camera.SendRequest("/ctrl/get?k=wb", 1000));
  ASSERT_TRUE(responses.WaitFor(2, kWireWait));
  EXPECT_EQ(responses.Snapshot()[1].path, "/ctrl/get?k=wb");
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_EQ(Targets(second), std::vector<std::string>{"/ctrl/get?k=wb"});
}

// A device switch as the registry makes it, while the worker sends: traffic
// moves to the new camera, and every request accepted is either seen by a
// camera or reported failed; the ones accepted once the new link is up all
// reach the new camera.
TEST_F(CameraWireTest, DeviceSwitchUnderTrafficMovesToTheNewPortAndLosesNothing) {
  CameraSimulator oldSim;
  CameraSimulator newSim;
  oldSim.Start();
  newSim.Start();
  CameraControl camera;
  ASSERT_TRUE(Connect(camera, oldSim));
  Dispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();

  Results failures;
  std::atomic<bool> feeding{true};
  std::atomic<int> accepted{0};
  std::thread feeder([&] {
    for (int n = 0; feeding.load(); ++n) {
      if (dispatcher.EnqueueUiRequest("/ctrl/get?k=iso&n=" + std::to_string(n), 1000, failures.Callback())) {
        ++accepted;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(oldSim.WaitForRequests(3, kWireWait));

  camera.Shutdown();
  camera.SetSerialPort(newSim.PortPath());
  camera.Initialize();
  camera.StartPolling();
  ASSERT_TRUE(WaitUntil([&] { return Peer::LinkUp(camera); }, kLinkWait));
  const int acceptedAtLinkUp = accepted.load();
  const size_t oldCount = oldSim.Requests().size();
  // Let traffic run on the new link.
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() >= acceptedAtLinkUp + 10; }, kWireWait));
  feeding.store(false);
  feeder.join();
  const int total = accepted.load();

  auto feederRequests = [](const CameraSimulator& sim) {
    std::vector<std::string> found;
    for (const auto& target : Targets(sim)) {
      if (target.rfind("/ctrl/get?k=iso&n=", 0) == 0) found.push_back(target);
    }
    return found;
  };
  // Everything accepted is settled: on a wire or in a failure report.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return feederRequests(oldSim).size() + feederRequests(newSim).size() + failures.Snapshot().size() ==
               static_cast<size_t>(total);
      },
      kWireWait))
      << "old " << feederRequests(oldSim).size() << " new " << feederRequests(newSim).size()
      << " failed " << failures.Snapshot().size() << " accepted " << total;
  dispatcher.Stop();
  camera.Shutdown();

  EXPECT_EQ(oldSim.Requests().size(), oldCount) << "nothing more on the old port after the switch";
  std::set<std::string> onNew;
  for (const auto& target : feederRequests(newSim)) onNew.insert(target);
  for (int n = acceptedAtLinkUp + 1; n < total; ++n) {
    // n counts attempts, accepted equals attempts here (the queue never fills).
    EXPECT_EQ(onNew.count("/ctrl/get?k=iso&n=" + std::to_string(n)), 1u) << n;
  }
  // Requests that met no client failed with 500 and were not retried.
  for (const auto& failure : failures.Snapshot()) {
    EXPECT_TRUE(failure.code == 500 || failure.code == 203) << failure.code << " " << failure.error;
  }
  EXPECT_TRUE(newSim.UnexpectedFrames().empty());
}

// The poll thread on a fake clock that advances by the thread's own sleeps;
// each sleep records the fake time and how many requests the bridge has
// written by then (its "CMD_TO_COM" line comes before the send returns).
class SteppedPollClock {
 public:
  explicit SteppedPollClock(std::string logPath) : logPath_(std::move(logPath)) {}

  CameraControl::PollClock Clock() {
    CameraControl::PollClock clock;
    clock.now = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return start_ + elapsed_;
    };
    clock.sleep = [this](std::chrono::milliseconds duration) {
      const size_t sent = CountSends();
      std::unique_lock<std::mutex> lock(mutex_);
      steps_.push_back(Step{elapsed_, duration, sent});
      // The test may hold the thread here to change the client.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_ || steps_.size() < holdAt_; });
      elapsed_ += duration;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    };
    return clock;
  }

  struct Step {
    std::chrono::milliseconds at;  // fake time since the thread's start
    std::chrono::milliseconds sleep;
    size_t sentBefore;  // bridge sends so far
  };

  std::vector<Step> Steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  // Holds the thread in its `step`-th sleep (1-based) until Release().
  void HoldAt(size_t step) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    holdAt_ = step;
  }
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return steps_.size() >= holdAt_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  size_t CountSends() const {
    std::ifstream file(logPath_, std::ios::binary);
    size_t count = 0;
    for (std::string line; std::getline(file, line);) {
      if (line.find(" [CMD_TO_COM] ") != std::string::npos) ++count;
    }
    return count;
  }

  const std::string logPath_;
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::chrono::steady_clock::time_point start_{};
  std::chrono::milliseconds elapsed_{0};
  std::vector<Step> steps_;
  bool hold_ = false;
  size_t holdAt_ = 0;
};

TEST_F(CameraWireTest, PollRotationOnTheWireWithDueTimeKeptWithoutClient) {
  CameraSimulator sim;
  sim.Start();
  SteppedPollClock clock(logPath_);
  CameraControl camera(clock.Clock());
  camera.ReleaseSerialClient();
  constexpr size_t kStepsWithoutClient = 130;  // over two minutes of one-second steps
  clock.HoldAt(kStepsWithoutClient);
  camera.StartPolling();
  ASSERT_TRUE(clock.WaitHeld(30s));
  ASSERT_TRUE(Connect(camera, sim));
  clock.Release();

  const std::vector<std::string> wantPaths = {
      "/ctrl/pt?action=query&detail=y", "/ctrl/get?k=lens_zoom_pos", "/ctrl/get?k=lens_focus_pos",
      "/ctrl/get?k=brightness",         "/ctrl/get?k=contrast",      "/ctrl/get?k=saturation",
      "/ctrl/get?k=mwb",                "/ctrl/get?k=iso",           "/ctrl/get?k=sht_operation",
      "/ctrl/get?k=shutter_time",       "/ctrl/get?k=wb",            "/ctrl/get?k=focus",
      "/ctrl/pt?action=query&detail=y"};
  ASSERT_TRUE(sim.WaitForRequests(wantPaths.size(), 60s));
  camera.StopPolling();
  EXPECT_EQ(Targets(sim), wantPaths);

  // Fake time of each send: the step whose sleep first sees it counted.
  const auto steps = clock.Steps();
  std::vector<std::chrono::milliseconds> sentAt;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i < kStepsWithoutClient) {
      ASSERT_EQ(steps[i].sleep, 1000ms) << "step " << i;
      ASSERT_EQ(steps[i].sentBefore, 0u) << "step " << i;
      continue;
    }
    ASSERT_EQ(steps[i].sleep, 3000ms) << "step " << i;
    while (sentAt.size() < steps[i].sentBefore) sentAt.push_back(steps[i].at);
  }
  ASSERT_GE(sentAt.size(), wantPaths.size());
  // The query due since the start goes out at the first step with a client;
  // then one rotation position per 30 s, positions 6, 8 and 9 sending nothing.
  const auto first = std::chrono::milliseconds(kStepsWithoutClient * 1000);
  const std::vector<int> positions = {0, 1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 14, 15};
  for (size_t k = 0; k < positions.size(); ++k) {
    EXPECT_EQ(sentAt[k], first + positions[k] * 30000ms) << "query " << k << " " << wantPaths[k];
  }
}

class AnswerRelayTest : public DispatchedWireTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AnswerRelayTest, AnswersReachTheRawCallbackUntilTheDispatcherStops) {
  auto& [sim, camera, dispatcher] = linked_;
  sim.SetProperty("iso", "800");
  ASSERT_TRUE(Begin(GetParam()));
  Responses responses;
  dispatcher.SetRawResponseCallback(responses.Callback());
  ASSERT_TRUE(dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 1000, nullptr));
  ASSERT_TRUE(responses.WaitFor(1, kWireWait));
  const CameraControl::SerialResponse answer = responses.Snapshot()[0];
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.path, "/ctrl/get?k=iso");
  EXPECT_EQ(answer.contentType, "application/json");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.error, "");
  EXPECT_NE(answer.body.find("\"value\":\"800\""), std::string::npos) << answer.body;

  dispatcher.Stop();
  // The camera still answers, but nobody hears it any more.
  std::string error;
  ASSERT_TRUE(camera.SendRequest("/ctrl/get?k=wb", 1000, &error)) << error;
  ASSERT_TRUE(WaitForBridgeAnswer("/ctrl/get?k=wb", kWireWait));
  EXPECT_EQ(responses.Count(), 1u);
  if (std::string(GetParam()) == "https") {
    EXPECT_TRUE(sim.TlsHandshakeDone());
  }
  EXPECT_TRUE(sim.UnexpectedFrames().empty());
}

INSTANTIATE_TEST_SUITE_P(Schemes, AnswerRelayTest, ::testing::Values("http", "https"));

}  // namespace

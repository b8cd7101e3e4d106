// Device messages and refreshes of the hot-plug monitor on both platforms:
// one refresh per message, its delay, the pass and the callback, and what a
// stop does to refreshes that are waiting or under way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kRefreshing[] = "[DeviceManager] Refreshing device list...";
const char kPassStart[] = "[DeviceManager] Starting device discovery...";

class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Calls {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

class HotplugRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeMachine m;
    AddCompositeCamera(m, 0, "Kelvra P2", "COM5", "SN1");
    fake_.Set(m);
    manager_ = std::make_unique<DeviceManager>(nullptr, fake_.Source(), log_.Sink());
    manager_->StartHotplugMonitor();
    log_.Clear();
  }
  void TearDown() override { manager_.reset(); }

  FakeDevices fake_;
  LineLog log_;
  Calls calls_;
  std::unique_ptr<DeviceManager> manager_;
};

TEST_F(HotplugRefreshTest, EachMessageGetsItsOwnDelayedPassAndCallback) {
  manager_->SetDeviceListChangedCallback(calls_.Callback());
  const auto start = Clock::now();
  manager_->OnDeviceChange("WM_DEVICECHANGE", true);
  manager_->OnDeviceChange("WM_DEVICECHANGE", true);
  manager_->OnDeviceChange("WM_DEVICECHANGE", false);
  ASSERT_TRUE(calls_.WaitFor(3, milliseconds(20000)));
  for (const auto& t : calls_.Times()) EXPECT_GE(t - start, milliseconds(500));
  EXPECT_EQ(log_.Count("[DeviceManager] WM_DEVICECHANGE detected (Arrival)"), 2u);
  EXPECT_EQ(log_.Count("[DeviceManager] WM_DEVICECHANGE detected (Removal)"), 1u);
  EXPECT_EQ(log_.Count(kRefreshing), 3u);
  EXPECT_EQ(log_.Count("[DeviceManager] Registered device: kelvra_0 (Kelvra P2) on COM5"), 3u);
  EXPECT_EQ(fake_.Passes(), 4);  // the constructor's and three refreshes
  EXPECT_EQ(manager_->GetActiveDevice().serialPort, "COM5");
}

TEST_F(HotplugRefreshTest, WithoutCallbackTheRefreshOnlyRediscovers) {
  manager_->AddDevice({"device9", "Manual", "COM9"});
  manager_->OnDeviceChange("X", false);
  ASSERT_TRUE(log_.WaitFor("[DeviceManager] Device discovery complete. Total Kelvra devices: 1", 1,
                           milliseconds(20000)));
  EXPECT_FALSE(manager_->HasDevice("device9"));
}

TEST_F(HotplugRefreshTest, AfterStopNothingStartsAndWaitingRefreshesEnd) {
  manager_->SetDeviceListChangedCallback(calls_.Callback());
  manager_->OnDeviceChange("X", true);  // still in its delay when the stop comes
  manager_->StopHotplugMonitor();
  manager_->OnDeviceChange("X", true);
  manager_->StopHotplugMonitor();  // a second stop does nothing
  EXPECT_FALSE(calls_.WaitFor(1, milliseconds(800)));
  EXPECT_EQ(log_.Count("[DeviceManager] X detected (Arrival)"), 1u);
  EXPECT_EQ(log_.Count(kRefreshing), 0u);
  EXPECT_EQ(fake_.Passes(), 1);
}

TEST_F(HotplugRefreshTest, StopWaitsForARefreshUnderWay) {
  Latch inCallback, release;
  std::atomic<bool> callbackDone{false};
  manager_->SetDeviceListChangedCallback([&] {
    inCallback.Open();
    release.Wait(milliseconds(20000));
    callbackDone = true;
  });
  manager_->OnDeviceChange("X", true);
  ASSERT_TRUE(inCallback.Wait(milliseconds(20000)));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager_->StopHotplugMonitor();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(200));  // room for a stop that would not wait
  EXPECT_FALSE(stopped.load());
  release.Open();
  stopper.join();
  EXPECT_TRUE(callbackDone.load());
}

// The service goes down after a stop: a pass already under way ends, but its
// callback, which would reach objects that go first, is not called.
TEST_F(HotplugRefreshTest, APassUnderWayAtTheStopSkipsTheCallback) {
  Latch inPass, release;
  fake_.SetPassHook([&] {
    inPass.Open();
    release.Wait(milliseconds(20000));
  });
  manager_->SetDeviceListChangedCallback(calls_.Callback());
  manager_->OnDeviceChange("X", true);
  ASSERT_TRUE(inPass.Wait(milliseconds(20000)));
  std::thread stopper([&] { manager_->StopHotplugMonitor(); });
  // The stop clears the flag before it waits; let the pass go on then.
  while (manager_->HotplugRunning()) std::this_thread::yield();
  release.Open();
  stopper.join();
  EXPECT_EQ(log_.Count(kRefreshing), 1u);
  EXPECT_EQ(fake_.Passes(), 2);
  EXPECT_TRUE(calls_.Times().empty());
}

TEST_F(HotplugRefreshTest, AStopFromInsideTheCallbackDoesNotWaitForItself) {
  Latch done;
  manager_->SetDeviceListChangedCallback([&] {
    manager_->StopHotplugMonitor();
    done.Open();
  });
  manager_->OnDeviceChange("X", true);
  EXPECT_TRUE(done.Wait(milliseconds(20000)));
  EXPECT_FALSE(manager_->HotplugRunning());
}

TEST_F(HotplugRefreshTest, ASecondStartPrintsNothing) {
  manager_->StartHotplugMonitor();
  EXPECT_EQ(log_.Count("[DeviceManager] Hotplug monitor started"), 0u);
  manager_->StopHotplugMonitor();
  manager_->StartHotplugMonitor();  // a stopped monitor starts again
  EXPECT_EQ(log_.Count("[DeviceManager] Hotplug monitor started"), 1u);
}

// Destroying the manager right after messages leaves no refresh behind
// (the sanitizers see any that would still run).
TEST(HotplugTeardown, DestructionWaitsOutRefreshes) {
  for (int i = 0; i < 3; ++i) {
    FakeDevices fake;
    LineLog log;
    auto manager = std::make_unique<DeviceManager>(nullptr, fake.Source(), log.Sink());
    manager->StartHotplugMonitor();
    manager->OnDeviceChange("X", true);
    manager->OnDeviceChange("X", false);
    manager.reset();
    EXPECT_EQ(log.Count(kRefreshing), 0u);
    EXPECT_EQ(log.Count(kPassStart), 1u);
  }
}

}  // namespace

// Windows under Wine: the hot-plug monitor's message-only window receiving
// posted WM_DEVICECHANGE messages, and the device enumeration running over
// what Wine reports, again and again, without leaking handles.

#include "core/windows_include.h"

#include <dbt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"

using ::testing::Contains;

namespace {

constexpr char kClassName[] = "KelvraHotplugMonitor";

// The window is created on the monitor thread; it has no signal of its own.
HWND WaitForMonitorWindow() {
  for (int i = 0; i < 500; ++i) {
    const HWND window = FindWindowExA(HWND_MESSAGE, nullptr, kClassName, nullptr);
    if (window != nullptr) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

TEST(HotplugWindow, ArrivalAndRemovalRefreshOtherMessagesDoNot) {
  FakeMachine m;
  AddCompositeCamera(m, 0, "Kelvra P2", "COM5", "SN1");
  FakeDevices fake(m);
  LineLog log;
  LineLog calls;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  manager.SetDeviceListChangedCallback([&] { calls.Sink()("called"); });
  manager.StartHotplugMonitor();
  const HWND window = WaitForMonitorWindow();
  ASSERT_NE(window, nullptr);
  char title[64] = {};
  GetWindowTextA(window, title, sizeof(title));
  EXPECT_STREQ(title, kClassName);

  // Ignored: nodes changed and a query for removal. The system refuses to
  // post the 0x8000 family (its lParam is a pointer), so those are sent;
  // the window procedure still runs on the monitor thread.
  ASSERT_TRUE(PostMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0));
  EXPECT_FALSE(PostMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0));
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, 0);
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
  ASSERT_TRUE(calls.WaitFor("called", 2, std::chrono::seconds(30)));
  manager.StopHotplugMonitor();
  EXPECT_EQ(log.Count("[DeviceManager] WM_DEVICECHANGE detected (Arrival)"), 1u);
  EXPECT_EQ(log.Count("[DeviceManager] WM_DEVICECHANGE detected (Removal)"), 1u);
  EXPECT_EQ(log.Count("[DeviceManager] Refreshing device list..."), 2u);
  EXPECT_EQ(calls.Lines().size(), 2u);
  EXPECT_EQ(fake.Passes(), 3);
  // The stop ended the monitor thread, which took its window along.
  EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, kClassName, nullptr), nullptr);
}

TEST(HotplugWindow, StoppedMonitorStartsNoRefresh) {
  FakeDevices fake;
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  manager.StartHotplugMonitor();
  const HWND window = WaitForMonitorWindow();
  ASSERT_NE(window, nullptr);
  // Sent, not posted: the window procedure runs before the stop comes.
  SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  manager.StopHotplugMonitor();
  EXPECT_EQ(log.Count("[DeviceManager] WM_DEVICECHANGE detected (Arrival)"), 1u);
  EXPECT_EQ(log.Count("[DeviceManager] Refreshing device list..."), 0u);
  EXPECT_EQ(fake.Passes(), 1);
}

TEST(WineEnumeration, RepeatedPassesLeakNoHandles) {
  LineLog log;
  DeviceManager manager(nullptr, SystemDeviceSource(), log.Sink());
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("[DeviceManager] Starting device discovery..."));
  EXPECT_EQ(lines.back(), "[DeviceManager] No Kelvra devices found");
  for (int i = 0; i < 5; ++i) manager.DiscoverDevices();  // first-use allocations settle
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 50; ++i) manager.DiscoverDevices();
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before + 2) << "handles before " << before << ", after " << after;
  EXPECT_EQ(manager.GetDeviceCount(), 0u);
}

}  // namespace

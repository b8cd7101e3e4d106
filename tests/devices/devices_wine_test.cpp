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
#include <vector>

#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"

using ::testing::Contains;

namespace {

constexpr char kClassName[] = "KelvraHotplugMonitor";

// Message-only windows of every process are found; only this one's count
// (other test binaries run monitors of their own meanwhile).
HWND OwnMonitorWindow() {
  HWND window = nullptr;
  while ((window = FindWindowExA(HWND_MESSAGE, window, kClassName, nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// The window is created on the monitor thread; it has no signal of its own.
HWND WaitForMonitorWindow() {
  for (int i = 0; i < 500; ++i) {
    const HWND window = OwnMonitorWindow();
    if (window != nullptr) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// Starts the monitor and waits for its window. In a fresh Wine prefix the
// session's desktop comes up with its first windows, and a window asked for
// while it starts can fail ("Failed to create hotplug window"): start again.
HWND StartMonitorAndWaitForWindow(DeviceManager& manager) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    manager.StartHotplugMonitor();
    const HWND window = WaitForMonitorWindow();
    if (window != nullptr) return window;
    manager.StopHotplugMonitor();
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
  const HWND window = StartMonitorAndWaitForWindow(manager);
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
  EXPECT_EQ(OwnMonitorWindow(), nullptr);
}

TEST(HotplugWindow, StoppedMonitorStartsNoRefresh) {
  FakeDevices fake;
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  const HWND window = StartMonitorAndWaitForWindow(manager);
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

// SERIALCOMM values of the test's own, removed again at the end.
class SerialCommValues {
 public:
  SerialCommValues() {
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                    KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
  }
  ~SerialCommValues() {
    for (const auto& name : names_) RegDeleteValueA(key_, name.c_str());
    if (key_ != nullptr) RegCloseKey(key_);
  }
  bool Ok() const { return key_ != nullptr; }
  void Text(const std::string& name, const std::string& data) {
    names_.push_back(name);
    RegSetValueExA(key_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>(data.size() + 1));
  }
  void Number(const std::string& name, DWORD value) {
    names_.push_back(name);
    RegSetValueExA(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }

 private:
  HKEY key_ = nullptr;
  std::vector<std::string> names_;
};

TEST(WineEnumeration, SerialCommValuesThatDoNotFitOrAreNotTextAreLeftOut) {
  SerialCommValues values;
  ASSERT_TRUE(values.Ok());
  values.Text("\\Device\\VantrelUSB0", "COM77");
  values.Number("\\Device\\VantrelNumber", 78);
  values.Text(std::string(300, 'N'), "COM79");                 // name too long
  values.Text("\\Device\\VantrelLong", std::string(300, 'C'));  // data too long
  values.Text("\\Device\\VantrelSerial", "COM76");
  LineLog log;
  DeviceManager manager(nullptr, SystemDeviceSource(), log.Sink());
  log.Clear();
  const auto ports = manager.EnumerateSerialPorts();
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.portName);
  EXPECT_THAT(names, ::testing::ElementsAre("COM77", "COM76"));  // USB first
  EXPECT_THAT(log.Lines(),
              Contains("[DeviceManager] Found serial port: COM77 (\\Device\\VantrelUSB0) - No USB topology info"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("COM78"), std::string::npos) << line;
    EXPECT_EQ(line.find("COM79"), std::string::npos) << line;
    EXPECT_EQ(line.find("CCCC"), std::string::npos) << line;
  }
}

}  // namespace

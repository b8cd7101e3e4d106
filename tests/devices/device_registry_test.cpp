// The registry's invariants and error texts, and switching the camera link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/camera_control.h"
#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/outside_text.h"

using ::testing::ElementsAre;

namespace {

// An empty machine: the registry starts empty, as after a pass that found nothing.
class RegistryTest : public ::testing::Test {
 protected:
  // Must stay declared before manager_: the constructor's pass already writes through the sink,
  // which points at this object, and members are destroyed in reverse order.
  LineLog log_;
  // The camera is null, so tests on this fixture make only switches that fail or stay on the
  // active device.
  DeviceManager manager_{nullptr, DeviceSource{}, log_.Sink()};
};

// Turns a throw into comparable text. An exception that is not a std::runtime_error passes through
// and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> Ids(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

TEST_F(RegistryTest, ErrorsLeaveTheRegistryUnchanged) {
  EXPECT_FALSE(manager_.HasActiveDevice());
  EXPECT_EQ(ErrorOf([&] { manager_.GetActiveDevice(); }), "No active device set");
  manager_.AddDevice({"device1", "One", "COM5"});
  manager_.AddDevice({"device2", "Two", ""});
  // The actions run in order on the same registry, so a rejected call that left a trace could also
  // disturb the cases after it.
  const struct {
    std::function<void()> action;
    std::string error;
  } cases[] = {
      {[&] { manager_.AddDevice({"", "x", "COM1"}); }, "Device ID cannot be empty"},
      {[&] { manager_.AddDevice({"device1", "Other", "COM9"}); }, "Device ID 'device1' already exists"},
      {[&] { manager_.RemoveDevice("device1"); },
       "Cannot remove active device. Switch to another device first."},
      {[&] { manager_.SwitchDevice("nope"); }, "Device 'nope' not found"},
      {[&] { manager_.SwitchDevice("Device2"); }, "Device 'Device2' not found"},  // case matters
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.action), c.error);
  EXPECT_EQ(manager_.GetDeviceCount(), 2u);
  // The rejected add used id device1 with "Other" and COM9; the old name and port show that it
  // overwrote nothing.
  const DeviceInfo active = manager_.GetActiveDevice();
  EXPECT_EQ(active.id, "device1");
  EXPECT_EQ(active.name, "One");
  EXPECT_EQ(active.serialPort, "COM5");
  // Neither the two adds nor the five rejected calls printed a line.
  EXPECT_EQ(log_.Lines().size(), 4u);  // the constructor's pass only
}

TEST_F(RegistryTest, ActiveDeviceOrderAndLookups) {
  for (const char* id : {"device2", "device10", "alpha", "device1", "zeta"}) {
    manager_.AddDevice({id, std::string("name ") + id, std::string("COM") + id});
  }
  EXPECT_EQ(manager_.GetActiveDeviceId(), "device2");  // the first add; later adds keep it
  EXPECT_THAT(Ids(manager_.GetDevices()), ElementsAre("alpha", "device1", "device10", "device2", "zeta"));
  EXPECT_TRUE(manager_.HasDevice("alpha"));
  EXPECT_FALSE(manager_.HasDevice("Alpha"));
  EXPECT_TRUE(manager_.IsSerialPortRegistered("COMdevice10"));
  EXPECT_FALSE(manager_.IsSerialPortRegistered("comdevice10"));
  EXPECT_FALSE(manager_.RemoveDevice("missing"));
  EXPECT_TRUE(manager_.RemoveDevice("alpha"));
  EXPECT_FALSE(manager_.HasDevice("alpha"));
  EXPECT_EQ(manager_.GetDeviceCount(), 4u);
}

// A switch restarts a real camera controller on the new port; its own lines
// stand between the switch's two lines. A switch to the active device whose
// port the link is on restarts nothing.
TEST(DeviceSwitch, RestartsTheCameraLinkOnTheNewPort) {
  CameraControl camera;
  DeviceManager manager(&camera, DeviceSource{}, DeviceManager::StandardOutput());
  manager.AddDevice({"device1", "One", "NOPORT1"});
  manager.AddDevice({"device2", "Two", "NOPORT2"});
  manager.StartCameraLink("NOPORT1", false, 115200, [] {});
  testing::internal::CaptureStdout();
  manager.SwitchDevice("device1");
  manager.SwitchDevice("device2");
  manager.SwitchDevice("device2");
  const std::string out = testing::internal::GetCapturedStdout();
  camera.Shutdown();
  EXPECT_EQ(out.find("[DeviceManager] Already on device: device1\n"), 0u) << out;
  EXPECT_NE(out.find("[DeviceManager] Already on device: device2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[Perf] CameraControl::Initialize took "),
            out.rfind("[Perf] CameraControl::Initialize took "));
  const size_t switching = out.find("[DeviceManager] Switching to device: device2 (Two) on NOPORT2\n");
  const size_t perf = out.find("[Perf] CameraControl::Initialize took ");
  const size_t done = out.find("[DeviceManager] Successfully switched to device: device2\n");
  ASSERT_NE(switching, std::string::npos) << out;
  ASSERT_NE(perf, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(switching, perf);
  EXPECT_LT(perf, done);
  EXPECT_EQ(manager.GetActiveDevice().id, "device2");
  EXPECT_TRUE(manager.RemoveDevice("device1"));
}

// A rediscovery while a switch to B restarts the link: the cameras that are
// still there are numbered anew. The chosen camera stays active under its new
// id, not whichever camera took the id asked for; when the chosen one went,
// the switch fails and the rediscovery's choice stays active, so the refresh
// after it moves the link there (or, with no device left, a registration).
TEST(DeviceSwitch, ARediscoveryDuringTheRestartKeepsTheLinkOnTheActiveDevice) {
  const struct {
    const char* name;
    std::vector<std::string> unplugged;  // serials, during the restart
    std::string error;                   // of the switch
    std::string activeId, activePort;    // then
    bool refreshMoves;                   // the refresh after the device event
  } cases[] = {
      {"another camera goes", {"A"}, "(no error)", "kelvra_0", "NOPORTB", false},
      {"the chosen camera goes", {"B"}, "Device 'kelvra_1' not found", "kelvra_0", "NOPORTA", true},
      {"every camera goes", {"A", "B", "C"}, "Device 'kelvra_1' not found", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Camera "Kelvra X" on port "NOPORTX" for each serial X that is plugged in.
    const auto machineWithout = [](const std::vector<std::string>& unplugged) {
      FakeMachine machine;
      for (const std::string serial : {"A", "B", "C"}) {
        if (std::find(unplugged.begin(), unplugged.end(), serial) != unplugged.end()) continue;
        AddCompositeCamera(machine, static_cast<int>(machine.cameras.size()), "Kelvra " + serial,
                           "NOPORT" + serial, serial);
      }
      return machine;
    };
    FakeDevices devices(machineWithout({}));
    CameraControl camera;
    DeviceManager* managerRef = nullptr;
    bool unplugged = false;
    auto sink = [&](const std::string& line) {
      if (unplugged || line.rfind("[DeviceManager] Switching to device: ", 0) != 0) return;
      unplugged = true;
      devices.Set(machineWithout(c.unplugged));
      managerRef->DiscoverDevices();
    };
    DeviceManager manager(&camera, devices.Source(), sink);
    managerRef = &manager;
    manager.StartCameraLink("NOPORTA", true, 115200, [&] { camera.SetSerialPort("NOPORTA"); });
    ASSERT_EQ(manager.GetDevices()[1].serialPort, "NOPORTB");

    EXPECT_EQ(ErrorOf([&] { manager.SwitchDevice("kelvra_1"); }), c.error);
    ASSERT_TRUE(unplugged);
    EXPECT_EQ(manager.GetActiveDeviceId(), c.activeId);
    if (!c.activeId.empty()) {
      EXPECT_EQ(manager.GetActiveDevice().serialPort, c.activePort);
    }
    testing::internal::CaptureStdout();
    manager.FollowActiveDevice();
    const std::string refresh = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refresh.find("CameraControl::Initialize") != std::string::npos, c.refreshMoves) << refresh;
    if (c.activeId.empty()) {
      // An empty registry: the next registration becomes active and takes the link.
      testing::internal::CaptureStdout();
      manager.AddDevice({"device1", "One", "NOPORTD"});
      const std::string registered = testing::internal::GetCapturedStdout();
      EXPECT_EQ(manager.GetActiveDeviceId(), "device1");
      EXPECT_NE(registered.find("CameraControl::Initialize"), std::string::npos) << registered;
    }
    camera.Shutdown();
  }
}

// Ids, names and ports come from clients and devices. On the console their
// control bytes are escaped, so that no line ends early or forges another;
// UTF-8 text and the backslashes of Windows paths stay as they are.
TEST(DeviceConsole, EscapesTheControlBytesOfQuotedText) {
  CameraControl camera;
  DeviceManager manager(&camera, DeviceSource{}, DeviceManager::StandardOutput());
  const std::string forging = "a\r\n[DeviceManager] Successfully switched to device: x";
  manager.AddDevice({forging, "One", "NOPORT1"});
  manager.AddDevice({"b\x1b[2J", "K\xc3\xa9 \\\\.\\COM9\t", "NOPORT\n\x7f"});
  manager.StartCameraLink("NOPORT1", false, 115200, [] {});  // on the active device's port
  testing::internal::CaptureStdout();
  manager.SwitchDevice(forging);  // already active
  manager.SwitchDevice("b\x1b[2J");
  const std::string out = testing::internal::GetCapturedStdout();
  camera.Shutdown();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.rfind("[DeviceManager]", 0) == 0) lines.push_back(line);
  }
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_THAT(lines,
              ElementsAre(R"([DeviceManager] Already on device: a\r\n[DeviceManager] Successfully switched to device: x)",
                          "[DeviceManager] Switching to device: b\\x1B[2J (K\xc3\xa9 \\\\.\\COM9\\t) on NOPORT\\n\\x7F",
                          R"([DeviceManager] Successfully switched to device: b\x1B[2J)"))
      << out;
  EXPECT_EQ(manager.GetActiveDeviceId(), "b\x1b[2J");
}

// The same for every kind of outside text, C1 controls and bytes of no UTF-8
// included: each line printed stays one clean line.
TEST(DeviceConsole, OutsideTextNeverForgesOrDrivesALine) {
  CameraControl camera;
  LineLog console;
  DeviceManager manager(&camera, DeviceSource{}, console.Sink());
  for (size_t i = 0; i < test_support::OutsideTexts().size(); ++i) {
    const test_support::OutsideText& text = test_support::OutsideTexts()[i];
    SCOPED_TRACE(text.name);
    const std::string id = "d" + std::to_string(i) + text.bytes;
    manager.AddDevice({id, text.bytes, "NOPORT" + text.bytes});
    console.Clear();
    manager.SwitchDevice(id);
    const std::vector<std::string> lines = console.Lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.rfind("[DeviceManager] ", 0), 0u) << line;
      EXPECT_EQ("", test_support::RawByteIn(line)) << line;
    }
    if (test_support::RawByteIn(text.bytes).empty()) {
      EXPECT_THAT(lines, ::testing::Contains("[DeviceManager] Switching to device: " + id + " (" +
                                             text.bytes + ") on NOPORT" + text.bytes));
    }
  }
  camera.Shutdown();
}

}  // namespace

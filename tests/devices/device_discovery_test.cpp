// Discovery passes over injected records: port order and de-duplication,
// camera filtering and its fallback candidate, the matching rules with their
// trace, and the registry a pass leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "devices/device_matching.h"
#include "tests/devices/device_test_support.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Prefix of a rule's outcome line, used for a match and for a miss alike. The "Trying" lines have
// the two spaces but no mark.
const std::string kMark = std::string("  ") + kResultMark;
// Prefix of the one line that reports a guess: the single port taken although no rule matched.
const std::string kWarn = std::string("  ") + kFallbackMark;

// The parent comes before the location here, the other way round from the fields of
// SerialPortInfo, so the braces reorder them. Both are strings, so a mix-up would compile and feed
// a location path to the parent rule.
SerialPortInfo Port(std::string name, std::string deviceName, std::string parent = "",
                    std::string location = "", std::string instance = "") {
  return SerialPortInfo{std::move(name), std::move(deviceName), std::move(location), std::move(parent),
                        std::move(instance)};
}

// The fixed friendly name is the one the expected opening line of each trace quotes. Index and
// instance ID keep their defaults.
CameraInfo Cam(std::string path, std::string parent = "", std::string location = "") {
  CameraInfo camera;
  camera.friendlyName = "Kelvra Cam";
  camera.devicePath = std::move(path);
  camera.parentId = std::move(parent);
  camera.locationPath = std::move(location);
  return camera;
}

std::vector<std::string> Names(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.portName);
  return names;
}

// The comparison answers "does a come before b". USB ports go first, and within a group the names
// compare as text, not as numbers: COM10 stands before COM3 because '1' is less than '3'. Two
// equal ports must give false, or the function could not serve as a sort order.
TEST(DeviceTextRules, ComparePortsUsbFirst) {
  struct Case {
    SerialPortInfo a, b;
    bool before;
  } cases[] = {
      {Port("COM9", "\\Device\\USBSER000"), Port("COM3", "\\Device\\Serial0"), true},
      {Port("COM3", "\\Device\\Serial0"), Port("COM9", "\\Device\\USBSER000"), false},
      {Port("COM10", "USB"), Port("COM3", "USB"), true},
      {Port("COM3", "x"), Port("COM30", "y"), true},
      {Port("COM3", "usbser"), Port("COM10", "serial"), false},  // "usb" is not "USB"
      {Port("COM3", "USB"), Port("COM3", "USB"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComparePortsUsbFirst(c.a, c.b), c.before) << c.a.portName << " vs " << c.b.portName;
  }
}

// The result is lowercase, so a camera path and a port's instance ID can be compared although
// Windows writes them in different case. Four characters are taken after each of vid_ and pid_,
// whatever they are; fewer than four, or the two in the wrong order, give an empty string.
TEST(DeviceTextRules, ExtractVidPid) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\usb#vid_abcd&pid_ef01&mi_00#6&1a2b3c4d&0&0#{x}\\global", "vid_abcd&pid_ef01"},
      {"\\\\?\\USB#VID_ABCD&PID_EF01&MI_00#6&1A2B#{X}", "vid_abcd&pid_ef01"},
      {"usb/vid_12zz&pid_!!!!/1-2:1.0/video0", "vid_12zz&pid_!!!!"},  // not checked for hex
      {"usb#pid_ef01&vid_abcd#x", ""},                                // pid_ before vid_
      {"usb#vid_abcd#x", ""},
      {"usb#pid_abcd#x", ""},
      {"xx vid_abcd pid_ef0", ""},  // three characters after pid_
      {"pid_ef01", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractVidPid(c.first), c.second) << c.first;
}

TEST(DeviceTextRules, ContainsIgnoreCaseAndInterfacePaths) {
  EXPECT_TRUE(ContainsIgnoreCase("My KELVRA Cam", "kelvra"));
  EXPECT_TRUE(ContainsIgnoreCase("anything", ""));
  EXPECT_FALSE(ContainsIgnoreCase("Kelv ra", "kelvra"));
  EXPECT_EQ(InstanceIdFromInterfacePath("\\\\?\\usb#vid_abcd&pid_ef01&mi_00#6&1a2b3c4d&0&0#{65e8773d}\\global"),
            "usb\\vid_abcd&pid_ef01&mi_00\\6&1a2b3c4d&0&0");
  EXPECT_EQ(InstanceIdFromInterfacePath("root#camera#0000#{x}"), "root\\camera\\0000");
  EXPECT_EQ(InstanceIdFromInterfacePath("\\\\?\\usb#vid_abcd"), "");
  // The bus name counts only at the start of the path, in either case; "usb" inside a later
  // section does not make a root device a USB one.
  EXPECT_TRUE(InterfacePathIsUsb("\\\\?\\USB#VID_1"));
  EXPECT_FALSE(InterfacePathIsUsb("\\\\?\\root#usb_cam#0000"));
}

TEST(CameraToPortMatching, RulesAndTrace) {
  // Both ports share one parent, so list order decides between them under the parent rule. Only
  // usbA also has a location and an instance ID, which lets the location rule pass over usbB even
  // when usbB is listed first.
  const auto usbA = Port("COM10", "\\Device\\USBSER000", "PARENT", "LOC", "USB\\VID_ABCD&PID_EF01&MI_02\\1");
  const auto usbB = Port("COM3", "\\Device\\USBSER001", "PARENT", "", "");
  const std::string path = "\\\\?\\usb#vid_abcd&pid_ef01&mi_00#1#{x}";
  // The rows follow the order of the rules: parent ID, location path, VID/PID, then the single
  // port fallback. A rule whose input the camera lacks is skipped without a line. In the topology
  // row COM10 wins from second place because it has a parent and a location while COM4 has
  // neither. The fallback needs a camera with some topology: with LOC2 the lone COM3 is taken,
  // with an empty camera it is refused.
  struct Case {
    const char* what;
    CameraInfo camera;
    std::vector<SerialPortInfo> ports;
    // Empty when the camera must stay without a port.
    std::string port;
    // The lines after the opening one, which is the same for all rows and is put in front by the
    // loop.
    std::vector<std::string> trace;
  } cases[] = {
      {"first port with the parent wins", Cam(path, "PARENT"), {usbA, usbB}, "COM10",
       {"  Trying parent ID matching: PARENT", kMark + "Matched by parent ID: COM10"}},
      {"location path after a failed parent", Cam(path, "OTHER", "LOC"), {usbB, usbA}, "COM10",
       {"  Trying parent ID matching: OTHER", kMark + "No match by parent ID",
        "  Trying location path matching: LOC", kMark + "Matched by location path: COM10"}},
      {"VID/PID: the better topology wins over list order", Cam(path),
       {Port("COM4", "\\Device\\USBSER002", "", "", "usb\\vid_abcd&pid_ef01&mi_02\\x"), usbA}, "COM10",
       {"  Trying VID/PID matching: vid_abcd&pid_ef01", kMark + "Matched by VID/PID: COM10"}},
      {"VID/PID: equal scores, first wins; score 0 is taken", Cam(path),
       {Port("COM7", "x", "", "", "USB\\VID_ABCD&PID_EF01\\a"),
        Port("COM8", "y", "", "", "USB\\VID_ABCD&PID_EF01\\b")},
       "COM7", {"  Trying VID/PID matching: vid_abcd&pid_ef01", kMark + "Matched by VID/PID: COM7"}},
      {"VID/PID found in the device name", Cam(path), {Port("COM7", "vid_abcd&pid_ef01 port")}, "COM7",
       {"  Trying VID/PID matching: vid_abcd&pid_ef01", kMark + "Matched by VID/PID: COM7"}},
      {"single port for a camera with topology", Cam("no ids", "", "LOC2"), {usbB}, "COM3",
       {"  Trying location path matching: LOC2", kMark + "No match by location path",
        kWarn + "Fallback to single serial port: COM3"}},
      {"single port, camera without topology", Cam(""), {usbB}, "",
       {kMark + "No reliable serial port mapping for camera"}},
      {"no ports: each rule tries and fails", Cam(path, "P", "L"), {}, "",
       {"  Trying parent ID matching: P", kMark + "No match by parent ID", "  Trying location path matching: L",
        kMark + "No match by location path", "  Trying VID/PID matching: vid_abcd&pid_ef01",
        kMark + "No match by VID/PID", kMark + "No reliable serial port mapping for camera"}},
      {"a path without ids skips rule 3 silently", Cam("usb#pid_ef01&vid_abcd"), {usbA, usbB}, "",
       {kMark + "No reliable serial port mapping for camera"}},
  };
  for (auto& c : cases) {
    LineLog log;
    DeviceManager manager(nullptr, DeviceSource{}, log.Sink());
    // The constructor has already run a discovery pass over the empty source; its lines must go,
    // or they would stand before the trace.
    log.Clear();
    EXPECT_EQ(manager.MatchCameraToSerialPort(c.camera, c.ports), c.port) << c.what;
    // Inserting into the row is why the loop takes it by non-const reference.
    c.trace.insert(c.trace.begin(), "[DeviceManager] Matching camera 'Kelvra Cam' to serial port...");
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.trace)) << c.what;
  }
}

TEST(CameraToPortMatching, MarksAreValidUtf8) {
  // The comparison is by bytes: U+2713 is E2 9C 93 and U+26A0 is E2 9A A0 in UTF-8. A source file
  // read in another code page would put different bytes on the console.
  EXPECT_EQ(std::string(kResultMark), "\u2713");
  EXPECT_EQ(std::string(kFallbackMark), "\u26A0");
}

TEST(SerialPortEnumeration, SkipsSystemPortSortsUsbFirstAndKeepsOnePerName) {
  FakeMachine m;
  // The order is mixed on purpose of the checks below: COM5 appears twice with the non-USB entry
  // first, and com1 shows that the skipped system port is matched in exact case.
  m.ports = {{"COM1", "\\Device\\Serial0"}, {"COM3", "\\Device\\Serial1"}, {"COM10", "\\Device\\USBSER000"},
             {"COM4", "\\Device\\USBSER001"}, {"COM5", "\\Device\\Serial2"}, {"COM5", "\\Device\\USBSER002"},
             {"com1", "\\Device\\Serial3"}};
  // The port name leads to an instance ID, and the parent and location are looked up by that ID. A
  // port without an entry here is logged as having no USB topology.
  m.portIds["COM10"] = "USB\\VID_1&PID_2&MI_02\\a";
  m.parents["USB\\VID_1&PID_2&MI_02\\a"] = "USB\\VID_1&PID_2\\a";
  m.locations["USB\\VID_1&PID_2&MI_02\\a"] = "PCIROOT(0)#USB(1)";
  FakeDevices fake(m);
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  log.Clear();
  const auto ports = manager.EnumerateSerialPorts();
  // Sorting comes before the removal of duplicates. The USB group is COM10, COM4, COM5, then
  // follow COM3, the other COM5 and com1; keeping the first of each name therefore keeps the USB
  // COM5. com1 is last because lowercase letters sort after uppercase ones.
  EXPECT_THAT(Names(ports), ElementsAre("COM10", "COM4", "COM5", "COM3", "com1"));
  EXPECT_EQ(ports[2].deviceName, "\\Device\\USBSER002");  // the USB one of the two COM5
  EXPECT_EQ(ports[0].parentId, "USB\\VID_1&PID_2\\a");
  // The lines follow the order of the source and include both COM5 entries, so they are written
  // before sorting and de-duplication.
  EXPECT_THAT(log.Lines(), ElementsAre("[DeviceManager] Skipping system port: COM1",
                                       "[DeviceManager] Found serial port: COM3 (\\Device\\Serial1) - No USB topology info",
                                       "[DeviceManager] Found serial port: COM10 (\\Device\\USBSER000)",
                                       "  Device ID: USB\\VID_1&PID_2&MI_02\\a", "  Parent ID: USB\\VID_1&PID_2\\a",
                                       "  Location: PCIROOT(0)#USB(1)",
                                       "[DeviceManager] Found serial port: COM4 (\\Device\\USBSER001) - No USB topology info",
                                       "[DeviceManager] Found serial port: COM5 (\\Device\\Serial2) - No USB topology info",
                                       "[DeviceManager] Found serial port: COM5 (\\Device\\USBSER002) - No USB topology info",
                                       "[DeviceManager] Found serial port: com1 (\\Device\\Serial3) - No USB topology info"));
}

TEST(DiscoveryPass, NothingAttached) {
  FakeMachine m;
  m.ports = {{"COM1", "\\Device\\Serial0"}};
  FakeDevices fake(m);
  LineLog log;
  // The log is not cleared in this test, because the pass under test is the one the constructor
  // runs.
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  EXPECT_THAT(log.Lines(), ElementsAre("[DeviceManager] Starting device discovery...",
                                       "[DeviceManager] Skipping system port: COM1",
                                       "[DeviceManager] Found 0 serial port(s)", "[DeviceManager] Found 0 camera(s)",
                                       "[DeviceManager] No Kelvra devices found"));
  // With nothing registered the active ID reads as an empty string; asking for the active device
  // itself would throw.
  EXPECT_EQ(manager.GetDeviceCount(), 0u);
  EXPECT_EQ(manager.GetActiveDeviceId(), "");
}

TEST(DiscoveryPass, ListFailuresPrintTheirLines) {
  FakeMachine m;
  // A failed listing counts as zero entries and does not end the pass: COM5 is not reported, and
  // the cameras are still tried after the ports have failed.
  m.portFailure = "Failed to open registry key for serial ports";
  m.cameraFailure = "Failed to create device enumerator";
  m.ports = {{"COM5", "x"}};
  FakeDevices fake(m);
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  EXPECT_THAT(log.Lines(), ElementsAre("[DeviceManager] Starting device discovery...",
                                       "[DeviceManager] Failed to open registry key for serial ports",
                                       "[DeviceManager] Found 0 serial port(s)",
                                       "[DeviceManager] Failed to create device enumerator",
                                       "[DeviceManager] Found 0 camera(s)", "[DeviceManager] No Kelvra devices found"));
}

TEST(DiscoveryPass, OneCompositeCameraIsRegisteredAndActive) {
  FakeMachine m;
  AddCompositeCamera(m, 0, "Kelvra P2", "COM5", "SN1");
  // Only the camera function gets a location, so the port prints an empty one. LOCV is not tried
  // in the trace either, because the parent rule matches first.
  m.locations["USB\\VID_ABCD&PID_EF01&MI_00\\SN1&0"] = "LOCV";
  FakeDevices fake(m);
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  // The full order of a pass: ports, cameras, matching, registration, activation, total. Ports
  // must be known before the cameras can be matched to them.
  EXPECT_THAT(log.Lines(),
              ElementsAre("[DeviceManager] Starting device discovery...",
                          "[DeviceManager] Found serial port: COM5 (\\Device\\USBSER000)",
                          "  Device ID: USB\\VID_ABCD&PID_EF01&MI_02\\SN1&2",
                          "  Parent ID: USB\\VID_ABCD&PID_EF01\\SN1", "  Location: ",
                          "[DeviceManager] Found 1 serial port(s)", "[DeviceManager] Found camera [0]: Kelvra P2",
                          "  Device Path: \\\\?\\usb#vid_abcd&pid_ef01&mi_00#SN1&0#{guid}\\global",
                          "  Instance ID: USB\\VID_ABCD&PID_EF01&MI_00\\SN1&0",
                          "  Parent ID: USB\\VID_ABCD&PID_EF01\\SN1", "  Location: LOCV",
                          "[DeviceManager] Found 1 camera(s)",
                          "[DeviceManager] Matching camera 'Kelvra P2' to serial port...",
                          "  Trying parent ID matching: USB\\VID_ABCD&PID_EF01\\SN1",
                          kMark + "Matched by parent ID: COM5",
                          "[DeviceManager] Registered device: kelvra_0 (Kelvra P2) on COM5",
                          "[DeviceManager] Set active device: kelvra_0",
                          "[DeviceManager] Device discovery complete. Total Kelvra devices: 1"));
  const DeviceInfo active = manager.GetActiveDevice();
  EXPECT_EQ(active.id, "kelvra_0");
  EXPECT_EQ(active.name, "Kelvra P2");
  EXPECT_EQ(active.serialPort, "COM5");
}

TEST(DiscoveryPass, CameraFiltering) {
  FakeMachine m;
  // With a device path, a camera passes if it is on USB or carries the brand. Without one, only a
  // brand camera can pass, and only as the single fallback. Camera 6 is a USB brand camera with a
  // path, but it comes after camera 3 and so does not take the fallback away again.
  m.cameras = {
      Camera(0, "Some Webcam", ""),                                             // no path, no brand
      Camera(1, "Other Virtual", "root#cam#0000#{x}", false, "ROOT\\CAM\\0000"),  // not USB, not brand
      Camera(2, "Usb Webcam", "\\\\?\\usb#vid_1&pid_2#{x}", true, "USB\\VID_1&PID_2"),  // USB, other brand
      Camera(3, "Kelvra NoPath", ""),   // the fallback candidate
      Camera(4, "Kelvra Second", ""),   // fallback already taken
      Camera(5, "Kelvra Virtual", "root#kelvra#0#{x}", false, "ROOT\\KELVRA\\0"),  // brand, not USB
      Camera(6, "Kelvra NoInstance", "\\\\?\\usb#vid_1&pid_3", true),             // accepted, no lines
  };
  FakeDevices fake(m);
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  log.Clear();
  const auto cameras = manager.EnumerateCameras();
  std::vector<int> indexes;
  for (const auto& c : cameras) indexes.push_back(c.index);
  // Camera 2 is of another brand and still listed: the brand is required at registration, not
  // here.
  EXPECT_THAT(indexes, ElementsAre(2, 3, 5, 6));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[DeviceManager] Skipping camera [0]: Some Webcam - No device path available",
                          "[DeviceManager] Skipping non-USB/virtual camera [1]: Other Virtual",
                          "[DeviceManager] Found camera [2]: Usb Webcam",
                          "  Device Path: \\\\?\\usb#vid_1&pid_2#{x}", "  Instance ID: USB\\VID_1&PID_2",
                          "  Parent ID: ", "  Location: ",
                          "[DeviceManager] Found camera [3]: Kelvra NoPath - No device path available (single "
                          "fallback candidate)",
                          "[DeviceManager] Skipping Kelvra without device path [4]: Kelvra Second",
                          "[DeviceManager] Found camera [5]: Kelvra Virtual",
                          "  Device Path: root#kelvra#0#{x}", "  Instance ID: ROOT\\KELVRA\\0", "  Parent ID: ",
                          "  Location: "));

  // Once a USB brand camera with a path is seen, no fallback candidate is taken.
  m.cameras = {Camera(0, "Kelvra Usb", "\\\\?\\usb#vid_1&pid_2#{x}", true, "USB\\VID_1&PID_2"),
               Camera(1, "Kelvra NoPath", "")};
  fake.Set(m);
  log.Clear();
  EXPECT_EQ(manager.EnumerateCameras().size(), 1u);
  // Here the USB camera comes first, so the one without a path is skipped; in the list above the
  // order was the reverse.
  EXPECT_EQ(log.Lines().back(), "[DeviceManager] Skipping Kelvra without device path [1]: Kelvra NoPath");
}

TEST(DiscoveryPass, RegistrationRules) {
  FakeMachine m;
  // One port for all cameras, without parent or location, so matching can succeed by VID/PID
  // alone.
  m.ports = {{"COM7", "\\Device\\USBSER000"}};
  m.portIds["COM7"] = "USB\\VID_ABCD&PID_EF01&MI_02\\7";
  // Registration wants "Kelvra" in exact case; the first brand camera has no
  // port (no topology, no ids), so the second becomes kelvra_0.
  m.cameras = {Camera(0, "kelvra lower", "\\\\?\\usb#vid_abcd&pid_ef01#{x}", true, "USB\\A"),
               Camera(1, "Kelvra Lost", "\\\\?\\usb#nothing#{x}", true, "USB\\B"),
               Camera(2, "Kelvra One", "\\\\?\\usb#vid_abcd&pid_ef01&mi_00#{x}", true, "USB\\C"),
               Camera(3, "Kelvra Two", "\\\\?\\usb#vid_abcd&pid_ef01&mi_00#{x}", true, "USB\\D")};
  FakeDevices fake(m);
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  const auto lines = log.Lines();
  // The brand check comes before the matching, so this camera does not even get an opening trace
  // line, although its IDs fit COM7.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[DeviceManager] Matching camera 'kelvra lower' to serial port..."),
            0);
  // Its path has no IDs and it has no parent or location, so the single port fallback is refused
  // even though COM7 is the only port.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[DeviceManager] Skip registering Kelvra Lost because no reliable serial mapping was found"),
            1);
  // Two cameras of one model without topology share the port of rule 3.
  ASSERT_EQ(manager.GetDeviceCount(), 2u);
  // Numbers are given to registered cameras, not to listed ones: the cameras at index 2 and 3
  // become kelvra_0 and kelvra_1, without gaps.
  const auto devices = manager.GetDevices();
  EXPECT_EQ(devices[0].id, "kelvra_0");
  EXPECT_EQ(devices[0].name, "Kelvra One");
  EXPECT_EQ(devices[1].id, "kelvra_1");
  // A match does not reserve the port, so a later camera can be given the same one.
  EXPECT_EQ(devices[1].serialPort, "COM7");
  EXPECT_EQ(manager.GetActiveDeviceId(), "kelvra_0");
  EXPECT_EQ(lines.back(), "[DeviceManager] Device discovery complete. Total Kelvra devices: 2");

  // A rediscovery drops the devices added through the API.
  manager.AddDevice({"device1", "Manual", "COM9"});
  // The registry is rebuilt from the cameras found, so a device added by hand is lost even while
  // its port is free.
  manager.DiscoverDevices();
  EXPECT_FALSE(manager.HasDevice("device1"));
  EXPECT_EQ(manager.GetActiveDeviceId(), "kelvra_0");
  // Without cameras the pass leaves no device at all, and the active ID is cleared along with the
  // registry rather than left pointing at a removed entry.
  m.cameras.clear();
  fake.Set(m);
  manager.AddDevice({"device1", "Manual", "COM9"});
  manager.DiscoverDevices();
  EXPECT_EQ(manager.GetDeviceCount(), 0u);
  EXPECT_FALSE(manager.HasActiveDevice());
  EXPECT_EQ(manager.GetActiveDeviceId(), "");
}

// The registration and activation lines of the passes since the last Clear.
std::vector<std::string> Activation(const LineLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    for (const char* head : {"[DeviceManager] Registered device: ", "[DeviceManager] Set active device: ",
                             "[DeviceManager] Device discovery complete"}) {
      // rfind with position 0 tests for a prefix. The 16 characters cut off are "[DeviceManager] "
      // with its space, which keeps the expected lines short.
      if (line.rfind(head, 0) == 0) out.push_back(line.substr(16));
    }
  }
  return out;
}

// A pass keeps the device that was active active when a camera is found on
// its port, whatever id that camera gets; only otherwise the first camera.
TEST(DiscoveryPass, RediscoveryKeepsTheActiveDeviceByItsPort) {
  // Nothing is attached at first, so the constructor's pass registers nothing and the device added
  // next becomes active as the first one.
  FakeDevices fake;
  LineLog log;
  DeviceManager manager(nullptr, fake.Source(), log.Sink());
  manager.AddDevice({"device1", "Manual", "COM6"});  // by hand, into the empty registry

  FakeMachine m;
  AddCompositeCamera(m, 0, "Kelvra A", "COM5", "SN1");
  AddCompositeCamera(m, 1, "Kelvra B", "COM6", "SN2");
  fake.Set(m);
  log.Clear();
  manager.DiscoverDevices();
  // device1 is gone, but it was active on COM6, so the camera on COM6 becomes active instead of
  // kelvra_0. The one activation line comes after both registrations, since the port may belong to
  // a later camera.
  EXPECT_THAT(Activation(log), ElementsAre("Registered device: kelvra_0 (Kelvra A) on COM5",
                                           "Registered device: kelvra_1 (Kelvra B) on COM6",
                                           "Set active device: kelvra_1",
                                           "Device discovery complete. Total Kelvra devices: 2"));

  // Another camera comes first: the active one keeps its port under a new id.
  m = FakeMachine{};
  // The new camera shifts the numbers: COM6 belonged to kelvra_1 and now belongs to kelvra_2.
  // Keeping the active device by ID would have moved it to the camera on COM5.
  AddCompositeCamera(m, 0, "Kelvra D", "COM3", "SN3");
  AddCompositeCamera(m, 1, "Kelvra A", "COM5", "SN1");
  AddCompositeCamera(m, 2, "Kelvra B", "COM6", "SN2");
  fake.Set(m);
  manager.DiscoverDevices();
  EXPECT_EQ(manager.GetActiveDeviceId(), "kelvra_2");
  EXPECT_EQ(manager.GetActiveDevice().serialPort, "COM6");

  // The active camera unplugged: the first camera, named after all registrations.
  m.cameras.pop_back();
  // The port goes together with its camera; the last entry of both lists belongs to Kelvra B on
  // COM6.
  m.ports.pop_back();
  fake.Set(m);
  log.Clear();
  manager.DiscoverDevices();
  // No camera is left on COM6, so the choice falls back to kelvra_0. The previous active ID,
  // kelvra_2, no longer exists either.
  EXPECT_THAT(Activation(log), ElementsAre("Registered device: kelvra_0 (Kelvra D) on COM3",
                                           "Registered device: kelvra_1 (Kelvra A) on COM5",
                                           "Set active device: kelvra_0",
                                           "Device discovery complete. Total Kelvra devices: 2"));
}

}  // namespace

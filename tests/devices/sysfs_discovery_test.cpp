// Linux discovery on fake sysfs trees laid out like the kernel's (real
// folders, attribute files and relative symlinks), and the Linux hot-plug
// monitor on injected and on real kernel uevents.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_manager.h"
#include "devices/device_matching.h"
#include "devices/sysfs_device_source.h"
#include "tests/devices/device_test_support.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

const std::string kMark = std::string("  ") + kResultMark;
// Must stay relative: joining an absolute path to root_ would replace the root and lead out of the
// temporary tree.
const std::string kPci = "devices/pci0000:00/0000:00:14.0/usb1";

// Builds a sysfs-like tree in a temporary folder that lives as long as the object. Attr and Link
// write the files and symlinks; the other builders combine them into devices, interfaces, ttys and
// video nodes. Paths are given relative to the root.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-sysfs-XXXXXX").string();
    root_ = mkdtemp(&pattern[0]);
    // Both class folders exist even in a tree without ttys or cameras, because a missing class/tty
    // is reported as a failure line, not as an empty list.
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "class" / "video4linux");
  }
  ~FakeSysfs() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    // remove_all deletes symlinks themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Root() const { return root_.string(); }

  void Attr(const std::string& dir, const std::string& name, const std::string& value) {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / name) << value << "\n";
  }
  // A symlink at `from` pointing to `to`, both relative to the root, written
  // relative as the kernel writes them.
  void Link(const std::string& from, const std::string& to) {
    const fs::path at = root_ / from;
    fs::create_directories(at.parent_path());
    fs::create_directories(root_ / to);
    // The relative text is worked out from the names alone: a link at class/tty/ttyACM0 to
    // devices/x holds ../../devices/x. An existing link at the same place makes create_symlink
    // throw, so a device is added once.
    fs::create_symlink(fs::path(root_ / to).lexically_relative(at.parent_path()), at);
  }
  // Ties a device to its bus in both directions: its subsystem link names the bus, and the bus
  // lists it under the last part of its path. That name must therefore be unique on the bus.
  void Device(const std::string& dir, const std::string& bus) {
    const std::string name = fs::path(dir).filename().string();
    Link(dir + "/subsystem", "bus/" + bus);
    Link("bus/" + bus + "/devices/" + name, dir);
  }
  void UsbDevice(const std::string& dir, const std::string& vid, const std::string& pid) {
    Attr(dir, "idVendor", vid);
    Attr(dir, "idProduct", pid);
    Device(dir, "usb");
  }
  void UsbInterface(const std::string& dir, const std::string& number) {
    Attr(dir, "bInterfaceNumber", number);
    Device(dir, "usb");
  }
  // A tty class device below `parent` (empty: a virtual terminal).
  void Tty(const std::string& name, const std::string& parent, const std::string& type = "") {
    const std::string dir = parent.empty() ? "devices/virtual/tty/" + name : parent + "/tty/" + name;
    Attr(dir, "dev", "4:1");
    // A virtual terminal gets no device link, and the port listing is expected to leave it out.
    if (!parent.empty()) Link(dir + "/device", parent);
    if (!type.empty()) Attr(dir, "type", type);
    Link(dir + "/subsystem", "class/tty");
    Link("class/tty/" + name, dir);
  }
  // Nodes of one interface share parent and label and differ in index: 0 is counted as a camera, 1
  // is not.
  void Video(const std::string& name, const std::string& parent, const std::string& label, int index) {
    const std::string dir = parent + "/video4linux/" + name;
    Attr(dir, "name", label);
    Attr(dir, "index", std::to_string(index));
    Link(dir + "/device", parent);
    Link("class/video4linux/" + name, dir);
  }
  // A composite camera on USB port `port` ("1-2"): video interface 00 with a
  // capture and a metadata node, and a CDC ACM port on interface 02.
  void CompositeCamera(const std::string& port, const std::string& label, const std::string& video,
                       const std::string& meta, const std::string& tty) {
    // For port 1-2 this gives the device folder kPci/1-2 with the interfaces 1-2:1.0 and 1-2:1.2
    // in it; as siblings they lead to the same parent ID, which the match relies on.
    const std::string dev = kPci + "/" + port;
    // The vendor id is in upper case while the expected IDs say vid_abcd, so lower-casing is
    // covered too.
    UsbDevice(dev, "ABCD", "ef01");
    UsbInterface(dev + "/" + port + ":1.0", "00");
    UsbInterface(dev + "/" + port + ":1.2", "02");
    Video(video, dev + "/" + port + ":1.0", label, 0);
    Video(meta, dev + "/" + port + ":1.0", label, 1);
    Tty(tty, dev + "/" + port + ":1.2");
  }

 private:
  fs::path root_;
};

// Runs one discovery: the manager's constructor does the pass, so no further call is needed.
// Returns the printed lines and puts the registered devices into `devices`.
std::vector<std::string> DiscoverOn(const FakeSysfs& sysfs, std::vector<DeviceInfo>& devices) {
  LineLog log;
  DeviceSource source = SysfsDeviceSource(sysfs.Root());
  DeviceManager manager(nullptr, source, log.Sink());
  devices = manager.GetDevices();
  return log.Lines();
}

TEST(SysfsDiscovery, CompositeCameraAndItsAcmPort) {
  FakeSysfs sysfs;
  sysfs.CompositeCamera("1-2", "Kelvra P2: Kelvra P2", "video0", "video1", "ttyACM0");
  sysfs.Tty("tty0", "");
  std::vector<DeviceInfo> devices;
  const auto lines = DiscoverOn(sysfs, devices);
  // ElementsAre compares the whole log in order, so a line about tty0 or the metadata node video1
  // would fail the test.
  EXPECT_THAT(lines, ElementsAre("[DeviceManager] Starting device discovery...",
                                 "[DeviceManager] Found serial port: /dev/ttyACM0 (USB/ttyACM0)",
                                 "  Device ID: usb/vid_abcd&pid_ef01&mi_02/1-2:1.2",
                                 "  Parent ID: usb/vid_abcd&pid_ef01/1-2", "  Location: 1-2",
                                 "[DeviceManager] Found 1 serial port(s)",
                                 "[DeviceManager] Found camera [0]: Kelvra P2: Kelvra P2",
                                 "  Device Path: usb/vid_abcd&pid_ef01&mi_00/1-2:1.0/video0",
                                 "  Instance ID: usb/vid_abcd&pid_ef01&mi_00/1-2:1.0",
                                 "  Parent ID: usb/vid_abcd&pid_ef01/1-2", "  Location: 1-2",
                                 "[DeviceManager] Found 1 camera(s)",
                                 "[DeviceManager] Matching camera 'Kelvra P2: Kelvra P2' to serial port...",
                                 "  Trying parent ID matching: usb/vid_abcd&pid_ef01/1-2",
                                 kMark + "Matched by parent ID: /dev/ttyACM0",
                                 "[DeviceManager] Registered device: kelvra_0 (Kelvra P2: Kelvra P2) on /dev/ttyACM0",
                                 "[DeviceManager] Set active device: kelvra_0",
                                 "[DeviceManager] Device discovery complete. Total Kelvra devices: 1"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].serialPort, "/dev/ttyACM0");
}

TEST(SysfsDiscovery, TwoCamerasEachOnItsOwnPort) {
  FakeSysfs sysfs;
  // Both cameras have the same vendor and product ids, so their USB ports, 1-3 and 1-2, have to
  // tell which serial port belongs to which. B is built first, yet A must come out first.
  sysfs.CompositeCamera("1-3", "Kelvra B", "video2", "video3", "ttyACM1");
  sysfs.CompositeCamera("1-2", "Kelvra A", "video0", "video1", "ttyACM0");
  // An FTDI adapter: its tty sits on a usb-serial device below the interface.
  const std::string ftdi = kPci + "/1-4";
  sysfs.UsbDevice(ftdi, "0403", "6001");
  sysfs.UsbInterface(ftdi + "/1-4:1.0", "00");
  // The tty's parent is this ttyUSB0 folder, which has no USB attributes; the expected Device ID
  // names 1-4:1.0, so the lookup has to climb one level.
  sysfs.Device(ftdi + "/1-4:1.0/ttyUSB0", "usb-serial");
  sysfs.Tty("ttyUSB0", ftdi + "/1-4:1.0/ttyUSB0");
  std::vector<DeviceInfo> devices;
  const auto lines = DiscoverOn(sysfs, devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Kelvra A");
  EXPECT_EQ(devices[0].serialPort, "/dev/ttyACM0");
  EXPECT_EQ(devices[1].name, "Kelvra B");
  EXPECT_EQ(devices[1].serialPort, "/dev/ttyACM1");
  EXPECT_THAT(lines, Contains("[DeviceManager] Found serial port: /dev/ttyUSB0 (USB/ttyUSB0)"));
  EXPECT_THAT(lines, Contains("  Device ID: usb/vid_0403&pid_6001&mi_00/1-4:1.0"));
  EXPECT_THAT(lines, Contains("[DeviceManager] Found 3 serial port(s)"));
  EXPECT_THAT(lines, Contains("[DeviceManager] Found 2 camera(s)"));
}

TEST(SysfsDiscovery, CameraWithoutPortAndUartlessTtySPorts) {
  FakeSysfs sysfs;
  const std::string cam = kPci + "/1-5";
  sysfs.UsbDevice(cam, "abcd", "0001");
  sysfs.UsbInterface(cam + "/1-5:1.0", "00");
  sysfs.Video("video0", cam + "/1-5:1.0", "Kelvra Solo", 0);
  sysfs.Device("devices/pnp0/00:05", "pnp");
  sysfs.Device("devices/pnp0/00:06", "pnp");
  sysfs.Device("devices/platform/serial8250", "platform");
  sysfs.Tty("ttyS0", "devices/pnp0/00:05", "4");  // the on-board port
  sysfs.Tty("ttyS4", "devices/pnp0/00:06", "4");
  // ttyS5 shares its parent with ttyS1 and ttyS2, so the type value, not the place in the tree,
  // decides which of them are listed.
  sysfs.Tty("ttyS5", "devices/platform/serial8250", "4");
  sysfs.Tty("ttyS1", "devices/platform/serial8250", "0");  // no UART
  sysfs.Tty("ttyS2", "devices/platform/serial8250", "0");
  std::vector<DeviceInfo> devices;
  const auto lines = DiscoverOn(sysfs, devices);
  EXPECT_TRUE(devices.empty());
  EXPECT_THAT(lines, Contains("[DeviceManager] Skipping system port: /dev/ttyS0"));
  EXPECT_THAT(lines, Contains("[DeviceManager] Found serial port: /dev/ttyS4 (PNP/ttyS4)"));
  EXPECT_THAT(lines, Contains("  Device ID: pnp/00:06"));
  EXPECT_THAT(lines, Contains("[DeviceManager] Found serial port: /dev/ttyS5 (PLATFORM/ttyS5)"));
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("ttyS1"))));
  EXPECT_THAT(lines, Contains("[DeviceManager] Found 2 serial port(s)"));
  EXPECT_THAT(lines, Contains("  Trying VID/PID matching: vid_abcd&pid_0001"));
  EXPECT_THAT(lines, Contains(kMark + "No reliable serial port mapping for camera"));
  EXPECT_THAT(lines,
              Contains("[DeviceManager] Skip registering Kelvra Solo because no reliable serial mapping was found"));
}

TEST(SysfsDiscovery, UnreadableTreeGivesTheFailureLine) {
  LineLog log;
  // A failed port listing does not end the pass: the camera listing still runs and the summary is
  // printed.
  DeviceManager manager(nullptr, SysfsDeviceSource("/nonexistent-sysfs"), log.Sink());
  EXPECT_THAT(log.Lines(),
              ElementsAre("[DeviceManager] Starting device discovery...",
                          "[DeviceManager] Failed to open /nonexistent-sysfs/class/tty for serial ports",
                          "[DeviceManager] Found 0 serial port(s)", "[DeviceManager] Found 0 camera(s)",
                          "[DeviceManager] No Kelvra devices found"));
}

// Builds a kernel uevent: a header such as add@/devices/x, then KEY=value fields separated by zero
// bytes.
std::string Uevent(const std::string& action, const std::string& subsystem, const std::string& devtype) {
  std::string m = action + "@/devices/x";
  // The lengths are given because the literals begin with a zero byte, at which the plain
  // constructor would stop and yield an empty string. They must follow a change of text: the zero
  // byte plus "ACTION=" is 1 + 7 = 8.
  m += std::string("\0ACTION=", 8) + action + std::string("\0DEVPATH=/devices/x\0SUBSYSTEM=", 30) + subsystem;
  if (!devtype.empty()) m += std::string("\0DEVTYPE=", 9) + devtype;
  m += std::string("\0SEQNUM=7\0", 10);
  return m;
}

TEST(LinuxHotplug, WhichUeventsCount) {
  const struct {
    std::string message;
    bool counts;
    bool arrival;
  } cases[] = {
      {Uevent("add", "usb", "usb_device"), true, true},
      {Uevent("remove", "usb", "usb_device"), true, false},
      {Uevent("add", "tty", ""), true, true},
      {Uevent("remove", "tty", ""), true, false},
      {Uevent("add", "usb", "usb_interface"), false, false},
      {Uevent("bind", "usb", "usb_device"), false, false},
      {Uevent("change", "tty", ""), false, false},
      {Uevent("add", "video4linux", ""), false, false},
      {"", false, false},
      {std::string("libudev\0\xfe\xed", 10), false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check below passes only if the function
    // really sets it.
    bool arrival = !c.arrival;
    EXPECT_EQ(IsDeviceChangeUevent(c.message, arrival), c.counts) << c.message;
    if (c.counts) {
      EXPECT_EQ(arrival, c.arrival) << c.message;
    }
  }
}

TEST(LinuxHotplug, InjectedUeventsRefreshOncePerDeviceChange) {
  FakeSysfs sysfs;
  sysfs.CompositeCamera("1-2", "Kelvra P2", "video0", "video1", "ttyACM0");
  FakeDevices fake;
  DeviceSource source = SysfsDeviceSource(sysfs.Root());
  source.openUeventFeed = fake.Uevents().Opener();
  LineLog log;
  DeviceManager manager(nullptr, source, log.Sink());
  LineLog calls;
  manager.SetDeviceListChangedCallback([&] { calls.Sink()("called"); });
  manager.StartHotplugMonitor();
  fake.Uevents().Push(Uevent("add", "usb", "usb_device"));
  fake.Uevents().Push(Uevent("add", "usb", "usb_interface"));
  fake.Uevents().Push(Uevent("add", "tty", ""));
  fake.Uevents().Push(Uevent("remove", "tty", ""));
  // The callback ends a refresh, so three calls mean three finished passes; the usb_interface
  // message must not add a fourth.
  ASSERT_TRUE(calls.WaitFor("called", 3, std::chrono::seconds(20)));
  manager.StopHotplugMonitor();  // wakes the feed and joins the monitor thread
  EXPECT_EQ(log.Count("[DeviceManager] uevent detected (Arrival)"), 2u);
  EXPECT_EQ(log.Count("[DeviceManager] uevent detected (Removal)"), 1u);
  EXPECT_EQ(log.Count("[DeviceManager] Refreshing device list..."), 3u);
  // Each pass fills the registry anew and sets the active device again: three refreshes plus the
  // first pass make four.
  EXPECT_EQ(log.Count("[DeviceManager] Set active device: kelvra_0"), 4u);  // and the constructor's pass
  EXPECT_EQ(calls.Lines().size(), 3u);
}

TEST(LinuxHotplug, WakeEndsAWaitingNetlinkReadForGood) {
  std::unique_ptr<UeventFeed> feed = OpenKernelUeventFeed();
  if (!feed) GTEST_SKIP() << "no netlink uevent socket here";
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::string message;
    // Kernel events may come first; only the wake ends the loop.
    while (feed->Next(message)) {
    }
    ended = true;
  });
  // The wake may come before the reader waits in Next. It has to be remembered, or the join below
  // would hang.
  feed->Wake();
  reader.join();
  EXPECT_TRUE(ended.load());
  std::string message;
  EXPECT_FALSE(feed->Next(message));
}

// As root, writing "add" to a tty's uevent file makes the kernel send one.
TEST(LinuxHotplug, RealKernelUevent) {
  const char* trigger = "/sys/class/tty/tty1/uevent";
  if (geteuid() != 0 || access(trigger, W_OK) != 0) GTEST_SKIP() << "cannot write " << trigger;
  if (!OpenKernelUeventFeed()) GTEST_SKIP() << "no netlink uevent socket here";
  LineLog log;
  // Passes read the real machine, so nothing is asserted about the devices found.
  DeviceManager manager(nullptr, SystemDeviceSource(), log.Sink());
  LineLog calls;
  manager.SetDeviceListChangedCallback([&] { calls.Sink()("called"); });
  manager.StartHotplugMonitor();
  // The monitor binds its socket on its own thread; repeat until one is seen.
  bool seen = false;
  for (int i = 0; i < 25 && !seen; ++i) {
    // The temporary stream is flushed and closed at the end of the statement, so the write is done
    // before the wait starts. 25 tries of 200 ms give up after about 5 s.
    std::ofstream(trigger) << "add";
    seen = log.WaitFor("[DeviceManager] uevent detected (Arrival)", 1, std::chrono::milliseconds(200));
  }
  if (!seen) {
    // GTEST_SKIP returns from the test, so the monitor is stopped before it, while the callback's
    // log still exists.
    manager.StopHotplugMonitor();
    GTEST_SKIP() << "the kernel sent no uevent to this network namespace";
  }
  EXPECT_TRUE(calls.WaitFor("called", 1, std::chrono::seconds(20)));
  manager.StopHotplugMonitor();
  EXPECT_GE(log.Count("[DeviceManager] Refreshing device list..."), 1u);
}

}  // namespace

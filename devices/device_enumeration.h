#pragma once
// What a discovery pass reads from the machine, and the records it builds.
//
// The platform fills a DeviceSource (device_enumeration_win32.cpp from the
// registry, SetupAPI, the configuration manager and DirectShow;
// device_enumeration_linux.cpp from sysfs). Everything a pass does with that
// data (port ordering, camera filtering, matching, console lines) is portable
// and lives in the DeviceManager. Tests hand the manager a source of their own.
//
// Threads: every function of a source runs on the thread of the discovery
// pass (the thread that constructs the DeviceManager, or a hot-plug refresh
// thread), one pass at a time (the manager's lock). A source keeps no state
// between calls that another thread could see.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One serial port of a pass, sorted USB first (ComparePortsUsbFirst).
struct SerialPortInfo {
  std::string portName;      // the name SerialPort opens: "COM5", "/dev/ttyACM0"
  std::string deviceName;    // the port's kernel device; holds "USB" for USB ports
  std::string locationPath;  // USB location of the port's device node; empty when unknown
  std::string parentId;      // instance id of the parent device node; empty when unknown
  std::string instanceId;    // instance id of the port's device; empty when not found
};

// One camera of a pass that the enumeration kept.
struct CameraInfo {
  std::string friendlyName;  // UTF-8
  int32_t index = 0;         // position among all enumerated video inputs, from 0
  std::string devicePath;    // empty for the camera without a path (fallback candidate)
  std::string locationPath;
  std::string parentId;
};

// A serial port as the system lists it, before topology lookups.
struct ListedSerialPort {
  std::string portName;
  std::string deviceName;
};

// A video input device as the system lists it (devices without a readable
// name are left out, but `index` still counts them).
struct ListedVideoInput {
  int32_t index = 0;
  std::string friendlyName;  // UTF-8
  bool hasPath = false;      // a device path could be read
  std::string devicePath;    // UTF-8, letter case as read
  bool usb = false;          // the path names a USB device
  std::string instanceId;    // device instance id named by the path; empty when none
};

template <typename T>
struct Listing {
  std::vector<T> items;
  // Text of the "[DeviceManager] " line to print when the list could not be
  // read at all (items is then empty); empty otherwise.
  std::string failure;
};

// A feed of raw kernel device-change messages for the Linux hot-plug monitor
// (netlink uevents: "ACTION@DEVPATH" then NUL-separated KEY=VALUE fields).
// Next runs on the monitor thread; Wake may be called from any thread.
class UeventFeed {
 public:
  virtual ~UeventFeed() = default;
  // Blocks for the next message; false once Wake was called or the feed failed.
  virtual bool Next(std::string& message) = 0;
  // Makes a waiting Next (and every later one) return false.
  virtual void Wake() = 0;
};

struct DeviceSource {
  // The machine's built-in port that never carries a camera; it is not listed.
  std::string systemPort;
  // Serial ports in the system's own order.
  std::function<Listing<ListedSerialPort>()> listSerialPorts;
  // Device instance id of a listed port's device, or empty.
  std::function<std::string(const std::string& portName)> findPortInstanceId;
  // Instance id of a device's parent, or empty (also for empty input).
  std::function<std::string(const std::string& instanceId)> getParentInstanceId;
  // First location path of a device, or empty (also for empty input).
  std::function<std::string(const std::string& instanceId)> getLocationPath;
  // Video input devices in enumeration order.
  std::function<Listing<ListedVideoInput>()> listVideoInputs;
  // Opens the hot-plug monitor's message feed, on the monitor thread; null
  // or a null result: the monitor has no feed and ends. Linux only (the
  // Windows monitor is told of changes through its window).
  std::function<std::unique_ptr<UeventFeed>()> openUeventFeed;
};

// The running machine's devices.
DeviceSource SystemDeviceSource();

// Windows device interface paths ("\\?\usb#vid_abcd&pid_ef01&mi_00#6&1a2b&0&0#{guid}\global"):
// the instance id before the first "#{" without a leading "\\?\" and with
// every '#' made '\' (empty when the path holds no "#{"), and whether the
// path names a USB device ("usb#" in any letter case).
std::string InstanceIdFromInterfacePath(const std::string& devicePath);
bool InterfacePathIsUsb(const std::string& devicePath);

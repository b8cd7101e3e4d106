// One discovery pass over what the platform lists: port lines, ordering and
// de-duplication, camera filtering with its single fallback candidate,
// matching, and the rebuilt registry.

#include <algorithm>
#include <set>
#include <utility>

#include "devices/device_manager.h"
#include "devices/device_matching.h"

namespace {

const char kBrand[] = "Kelvra";
const char kBrandLower[] = "kelvra";

}  // namespace

void DeviceManager::DiscoverDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  Print("[DeviceManager] Starting device discovery...");
  // A device event elsewhere on the machine must not undo the user's choice:
  // the camera that was active stays so when it is found again. Its id may
  // change, its port does not.
  std::string keptPort;
  const auto active = devices_.find(activeDeviceId_);
  if (active != devices_.end()) keptPort = active->second.serialPort;
  devices_.clear();
  activeDeviceId_.clear();

  const std::vector<SerialPortInfo> ports = EnumerateSerialPorts();
  Print("[DeviceManager] Found " + std::to_string(ports.size()) + " serial port(s)");
  const std::vector<CameraInfo> cameras = EnumerateCameras();
  Print("[DeviceManager] Found " + std::to_string(cameras.size()) + " camera(s)");

  unsigned n = 0;
  std::string firstId;
  for (const CameraInfo& camera : cameras) {
    // Registration wants the brand in its exact case; the listing did not.
    if (camera.friendlyName.find(kBrand) == std::string::npos) continue;
    const std::string id = "kelvra_" + std::to_string(n);
    const std::string port = MatchCameraToSerialPort(camera, ports);
    if (port.empty()) {
      Print("[DeviceManager] Skip registering " + camera.friendlyName +
            " because no reliable serial mapping was found");
      continue;
    }
    devices_[id] = DeviceInfo{id, camera.friendlyName, port};
    Print("[DeviceManager] Registered device: " + id + " (" + camera.friendlyName + ") on " + port);
    if (firstId.empty()) firstId = id;
    if (activeDeviceId_.empty() && (keptPort.empty() || port == keptPort)) {
      activeDeviceId_ = id;
      Print("[DeviceManager] Set active device: " + id);
    }
    ++n;
  }
  if (activeDeviceId_.empty() && !firstId.empty()) {
    activeDeviceId_ = firstId;  // the camera that was active is gone
    Print("[DeviceManager] Set active device: " + firstId);
  }
  if (!devices_.empty()) {
    Print("[DeviceManager] Device discovery complete. Total Kelvra devices: " +
          std::to_string(devices_.size()));
  } else {
    Print("[DeviceManager] No Kelvra devices found");
  }
}

// Turns the source's listing into port records. An unset lookup leaves its field empty, which the
// matching takes as unknown; an unset or failed listing gives no ports, and the pass still goes on
// to the cameras.
std::vector<SerialPortInfo> DeviceManager::EnumerateSerialPorts() {
  std::vector<SerialPortInfo> ports;
  if (!source_.listSerialPorts) return ports;
  const Listing<ListedSerialPort> listed = source_.listSerialPorts();
  if (!listed.failure.empty()) {
    Print("[DeviceManager] " + listed.failure);
    return ports;
  }
  for (const ListedSerialPort& entry : listed.items) {
    if (entry.portName == source_.systemPort) {
      Print("[DeviceManager] Skipping system port: " + entry.portName);
      continue;
    }
    SerialPortInfo port;
    port.portName = entry.portName;
    port.deviceName = entry.deviceName;
    if (source_.findPortInstanceId) port.instanceId = source_.findPortInstanceId(port.portName);
    const std::string head =
        "[DeviceManager] Found serial port: " + port.portName + " (" + port.deviceName + ")";
    // Both lookups start from the port's instance id. Without one, parent and location stay empty,
    // and only VID/PID matching on the device name or the single-port rule can pick this port.
    if (!port.instanceId.empty()) {
      if (source_.getParentInstanceId) port.parentId = source_.getParentInstanceId(port.instanceId);
      if (source_.getLocationPath) port.locationPath = source_.getLocationPath(port.instanceId);
      Print(head);
      Print("  Device ID: " + port.instanceId);
      Print("  Parent ID: " + port.parentId);
      Print("  Location: " + port.locationPath);
    } else {
      Print(head + " - No USB topology info");
    }
    ports.push_back(std::move(port));
  }
  // Sorting comes before the removal of duplicates: of two entries with one name, the one
  // ComparePortsUsbFirst puts ahead survives. The order is kept in the result and settles ties in
  // MatchCameraToSerialPort.
  std::sort(ports.begin(), ports.end(), ComparePortsUsbFirst);
  std::vector<SerialPortInfo> kept;
  std::set<std::string> seen;
  for (SerialPortInfo& port : ports) {
    if (seen.insert(port.portName).second) kept.push_back(std::move(port));
  }
  return kept;
}

// Keeps USB cameras of any brand, brand cameras with a path on any bus, and at most one brand
// camera without a path. Other brands drop out later, in DiscoverDevices.
std::vector<CameraInfo> DeviceManager::EnumerateCameras() {
  std::vector<CameraInfo> cameras;
  if (!source_.listVideoInputs) return cameras;
  const Listing<ListedVideoInput> listed = source_.listVideoInputs();
  if (!listed.failure.empty()) {
    Print("[DeviceManager] " + listed.failure);
    return cameras;
  }
  // One brand camera without a path may stand in when the machine gives no
  // paths at all; once a USB brand camera with a path is seen, it may not.
  bool usbBrandWithPathSeen = false;
  bool fallbackTaken = false;
  for (const ListedVideoInput& input : listed.items) {
    const std::string index = std::to_string(input.index);
    const bool brand = ContainsIgnoreCase(input.friendlyName, kBrandLower);
    if (!input.hasPath) {
      // Order counts, since the flag covers only inputs already passed. A brand camera without a
      // path that is listed before a USB brand camera with one is kept, and so is the second;
      // listed after it, the one without a path is skipped.
      if (brand && !usbBrandWithPathSeen && !fallbackTaken) {
        fallbackTaken = true;
        Print("[DeviceManager] Found camera [" + index + "]: " + input.friendlyName +
              " - No device path available (single fallback candidate)");
        CameraInfo camera;
        camera.friendlyName = input.friendlyName;
        camera.index = input.index;
        cameras.push_back(std::move(camera));
      } else if (brand) {
        Print("[DeviceManager] Skipping Kelvra without device path [" + index + "]: " +
              input.friendlyName);
      } else {
        Print("[DeviceManager] Skipping camera [" + index + "]: " + input.friendlyName +
              " - No device path available");
      }
      continue;
    }
    if (input.usb && brand) usbBrandWithPathSeen = true;
    const bool accepted = input.usb || brand;
    CameraInfo camera;
    camera.friendlyName = input.friendlyName;
    camera.index = input.index;
    camera.devicePath = input.devicePath;
    if (!input.instanceId.empty()) {
      if (source_.getParentInstanceId) camera.parentId = source_.getParentInstanceId(input.instanceId);
      if (source_.getLocationPath) camera.locationPath = source_.getLocationPath(input.instanceId);
      // These branches only print: whether the camera is kept is settled below, and one whose path
      // yields no instance id passes without a line of its own.
      if (accepted) {
        Print("[DeviceManager] Found camera [" + index + "]: " + camera.friendlyName);
        Print("  Device Path: " + camera.devicePath);
        Print("  Instance ID: " + input.instanceId);
        Print("  Parent ID: " + camera.parentId);
        Print("  Location: " + camera.locationPath);
      } else {
        Print("[DeviceManager] Skipping non-USB/virtual camera [" + index + "]: " +
              camera.friendlyName);
      }
    }
    if (accepted) cameras.push_back(std::move(camera));
  }
  return cameras;
}

// Tries the rules from strongest to weakest and returns at the first hit: parent id, location
// path, VID/PID, then the only port there is. An empty result means that no rule held, and
// DiscoverDevices then leaves the camera out. Ports already given to another camera are not
// excluded.
std::string DeviceManager::MatchCameraToSerialPort(const CameraInfo& camera,
                                                   const std::vector<SerialPortInfo>& ports) const {
  const std::string mark = std::string("  ") + kResultMark;
  Print("[DeviceManager] Matching camera '" + camera.friendlyName + "' to serial port...");

  // Rules 1 and 2: the first port in list order that shares the camera's
  // known parent id, or its known location path.
  auto byTopology = [&](const std::string& value, std::string SerialPortInfo::*field, const std::string& what,
                        std::string& result) {
    if (value.empty()) return false;
    Print("  Trying " + what + " matching: " + value);
    for (const SerialPortInfo& port : ports) {
      if (!(port.*field).empty() && port.*field == value) {
        Print(mark + "Matched by " + what + ": " + port.portName);
        result = port.portName;
        return true;
      }
    }
    Print(mark + "No match by " + what);
    return false;
  };
  std::string matched;
  if (byTopology(camera.parentId, &SerialPortInfo::parentId, "parent ID", matched) ||
      byTopology(camera.locationPath, &SerialPortInfo::locationPath, "location path", matched)) {
    return matched;
  }

  const std::string key = ExtractVidPid(camera.devicePath);
  if (!key.empty()) {
    Print("  Trying VID/PID matching: " + key);
    // Starting below 0 lets a port without topology win when nothing better matches. Scores are 3
    // with parent and location known, 2 with the parent only, 1 with the location only. For
    // matching ports COM5, COM7 and COM9 with scores 0, 3 and 3, COM7 wins, since a tie keeps the
    // earlier port.
    int bestScore = -1;
    std::string best;
    for (const SerialPortInfo& port : ports) {
      // Ports with known topology are the likelier function of one device.
      const int score = (port.parentId.empty() ? 0 : 2) + (port.locationPath.empty() ? 0 : 1);
      if (ContainsIgnoreCase(port.instanceId + " " + port.deviceName, key) && score > bestScore) {
        bestScore = score;
        best = port.portName;
      }
    }
    if (!best.empty()) {
      Print(mark + "Matched by VID/PID: " + best);
      return best;
    }
    Print(mark + "No match by VID/PID");
  }

  // The only port is trusted only for a camera whose topology is known.
  if (ports.size() == 1 && (!camera.parentId.empty() || !camera.locationPath.empty())) {
    Print(std::string("  ") + kFallbackMark + "Fallback to single serial port: " + ports[0].portName);
    return ports[0].portName;
  }
  Print(mark + "No reliable serial port mapping for camera");
  return {};
}

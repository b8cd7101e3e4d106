// Text rules shared by both platforms' discovery.

#include "devices/device_matching.h"

#include "core/text.h"

bool ContainsIgnoreCase(const std::string& text, const std::string& part) {
  return Contains(ToLower(text), ToLower(part));
}

bool ComparePortsUsbFirst(const SerialPortInfo& a, const SerialPortInfo& b) {
  const bool usbA = a.deviceName.find("USB") != std::string::npos;
  const bool usbB = b.deviceName.find("USB") != std::string::npos;
  // The port name decides only between two ports of the same kind; equal entries give false both
  // ways, as std::sort requires.
  if (usbA != usbB) return usbA;
  return a.portName < b.portName;
}

std::string ExtractVidPid(const std::string& devicePath) {
  const std::string lower = ToLower(devicePath);
  const size_t v = lower.find("vid_");
  const size_t p = lower.find("pid_");
  if (v == std::string::npos || p == std::string::npos || p < v) return {};
  // Four characters of tag plus four of id; without this check substr would quietly return a
  // shortened id.
  if (lower.size() < v + 8 || lower.size() < p + 8) return {};
  return "vid_" + lower.substr(v + 4, 4) + "&pid_" + lower.substr(p + 4, 4);
}

std::string InstanceIdFromInterfacePath(const std::string& devicePath) {
  const size_t end = devicePath.find("#{");
  if (end == std::string::npos) return {};
  std::string id = devicePath.substr(0, end);
  if (id.compare(0, 4, "\\\\?\\") == 0) id.erase(0, 4);
  for (char& c : id) {
    if (c == '#') c = '\\';
  }
  return id;
}

// The "#" keeps "usbstor#" from matching.
bool InterfacePathIsUsb(const std::string& devicePath) { return ContainsIgnoreCase(devicePath, "usb#"); }

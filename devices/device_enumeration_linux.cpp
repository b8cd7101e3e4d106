// Discovery's view of a Linux machine, read from sysfs.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.h"
#include "devices/sysfs_device_source.h"

namespace fs = std::filesystem;

namespace {

// Names as the kernel numbers them: "video2" before "video10".
bool NaturalLess(const std::string& a, const std::string& b) {
  // Splits a name into its text and its trailing number: "video2" gives ("video", 2) and "video10"
  // gives ("video", 10), so 2 sorts first. A name without digits gets -1 and comes before the same
  // name with 0. Only the first nine digits are converted, which keeps std::stol in range however
  // long the number is.
  auto split = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])) != 0) --i;
    const std::string digits = s.substr(i);
    return std::make_pair(s.substr(0, i), digits.empty() ? -1L : std::stol(digits.substr(0, 9)));
  };
  const auto ka = split(a);
  const auto kb = split(b);
  if (ka != kb) return ka < kb;
  // Names such as "video1" and "video01" split alike; byte order then decides, so distinct names
  // never compare as equal.
  return a < b;
}

// Entry names of a sysfs class folder, in natural order; false when the
// folder cannot be read.
bool ClassEntries(const fs::path& dir, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end(), NaturalLess);
  return true;
}

// The first line of an attribute, trimmed. A missing, unreadable or blank attribute gives the same
// empty string, so callers cannot tell these apart.
std::string ReadAttribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  return TrimWhitespace(text);
}

// Takes the last component of the link's target without resolving it: a target ending in "bus/usb"
// gives "usb".
std::string Subsystem(const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// USB devices and their interfaces share the subsystem "usb"; the attribute file present tells
// them apart.
bool IsUsbInterface(const fs::path& dir) {
  return Subsystem(dir) == "usb" && Exists(dir / "bInterfaceNumber");
}

bool IsUsbDevice(const fs::path& dir) { return Subsystem(dir) == "usb" && Exists(dir / "idVendor"); }

std::string UsbIds(const fs::path& usbDevice) {
  return "vid_" + ToLower(ReadAttribute(usbDevice, "idVendor")) + "&pid_" +
         ToLower(ReadAttribute(usbDevice, "idProduct"));
}

// Reads one sysfs tree. Holds only its root: any thread may use it.
class Sysfs {
 public:
  explicit Sysfs(const std::string& root) : root_(root) {}

  Listing<ListedSerialPort> ListSerialPorts() const {
    Listing<ListedSerialPort> out;
    std::vector<std::string> names;
    const fs::path classDir = root_ / "class" / "tty";
    if (!ClassEntries(classDir, names)) {
      out.failure = "Failed to open " + classDir.string() + " for serial ports";
      return out;
    }
    for (const std::string& name : names) {
      const fs::path device = DeviceOf(classDir / name);
      if (device.empty()) continue;  // a virtual terminal, not hardware
      // The serial core lists every possible 8250 port; type 0 has no UART.
      if (ReadAttribute(classDir / name, "type") == "0") continue;
      const fs::path node = TopologyNode(device);
      // The bus comes from the interface when there is one, because a converter's own port folder
      // may sit on another bus. This gives "USB/ttyACM0" for a USB port and "PNP/ttyS0" for one on
      // the pnp bus.
      const std::string bus = IsUsbInterface(node) ? "USB" : ToUpperAscii(Subsystem(device));
      out.items.push_back(ListedSerialPort{"/dev/" + name, bus + "/" + name});
    }
    return out;
  }

  std::string FindPortInstanceId(const std::string& portName) const {
    const std::string prefix = "/dev/";
    if (portName.compare(0, prefix.size(), prefix) != 0) return {};
    const std::string name = portName.substr(prefix.size());
    // The rest must be a single folder name, so that the lookup stays inside class/tty.
    if (name.empty() || name.find('/') != std::string::npos || name == "..") return {};
    const fs::path device = DeviceOf(root_ / "class" / "tty" / name);
    return device.empty() ? std::string() : IdOf(TopologyNode(device));
  }

  std::string ParentInstanceId(const std::string& instanceId) const {
    const fs::path dir = Resolve(instanceId);
    // For an interface "1-2:1.0" the parent is the USB device "1-2", so the serial port and the
    // camera of one composite device get the same parent id. The climb ends below the devices
    // folder, which has no id of its own.
    if (dir.empty() || !IsBelowDevices(dir.parent_path())) return {};
    return IdOf(dir.parent_path());
  }

  std::string LocationPath(const std::string& instanceId) const {
    fs::path dir = Resolve(instanceId);
    if (dir.empty()) return {};
    // An interface reports the folder name of its device: "1-2:1.0" and "1-2:1.2" both give "1-2".
    // Anything that is not USB has no location.
    if (IsUsbInterface(dir)) dir = dir.parent_path();
    return IsUsbDevice(dir) ? dir.filename().string() : std::string();
  }

  Listing<ListedVideoInput> ListVideoInputs() const {
    Listing<ListedVideoInput> out;
    std::vector<std::string> names;
    const fs::path classDir = root_ / "class" / "video4linux";
    // No folder: no video driver loaded, so no camera; nothing to report.
    if (!ClassEntries(classDir, names)) return out;
    int32_t index = 0;
    for (const std::string& name : names) {
      if (name.compare(0, 5, "video") != 0) continue;  // radio, vbi, sub-devices
      const fs::path node = classDir / name;
      // A camera's further nodes (metadata) carry higher indexes.
      const std::string nodeIndex = ReadAttribute(node, "index");
      // A node without an index attribute counts as the camera's first node.
      if (!nodeIndex.empty() && nodeIndex != "0") continue;
      ListedVideoInput input;
      // Counted before the name is checked: if the first camera has no name, the second is still
      // listed with index 1.
      input.index = index++;
      input.friendlyName = ReadAttribute(node, "name");
      if (input.friendlyName.empty()) continue;
      const fs::path device = DeviceOf(node);
      if (!device.empty()) {
        const fs::path topology = TopologyNode(device);
        input.hasPath = true;
        input.usb = IsUsbInterface(topology);
        input.instanceId = IdOf(topology);
        // The node name tells apart nodes that share one interface. It also stands alone when no
        // id can be built, so hasPath never goes with an empty path.
        input.devicePath = input.instanceId.empty() ? name : input.instanceId + "/" + name;
      }
      out.items.push_back(std::move(input));
    }
    return out;
  }

 private:
  static std::string ToUpperAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  // The resolved folder of a class entry's "device" link, or empty.
  static fs::path DeviceOf(const fs::path& classEntry) {
    std::error_code ec;
    // Resolving the link matters: parent_path on the result climbs the real device tree, not the
    // class folder.
    fs::path device = fs::canonical(classEntry / "device", ec);
    return ec ? fs::path() : device;
  }

  bool IsBelowDevices(const fs::path& dir) const {
    std::error_code ec;
    const fs::path devices = fs::canonical(root_ / "devices", ec);
    if (ec) return false;
    // The comparison is purely textual, so both paths must already be resolved. A result starting
    // with ".." lies outside the devices folder, and "." is that folder itself.
    const fs::path rel = dir.lexically_relative(devices);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  }

  // The nearest USB interface at or above `device` (the function of a
  // composite device that the driver bound), else `device` itself.
  fs::path TopologyNode(const fs::path& device) const {
    // From ".../1-2/1-2:1.0/ttyUSB0" the second step returns "1-2:1.0". Without an interface on
    // the way, the climb ends at the devices folder.
    for (fs::path dir = device; IsBelowDevices(dir); dir = dir.parent_path()) {
      if (IsUsbInterface(dir)) return dir;
    }
    return device;
  }

  // Every id starts with the bus and ends with the folder name, the two parts Resolve needs to
  // find the folder again. An interface reads its vendor and product ids from its parent, the USB
  // device.
  static std::string IdOf(const fs::path& dir) {
    const std::string name = dir.filename().string();
    if (IsUsbInterface(dir)) {
      return "usb/" + UsbIds(dir.parent_path()) + "&mi_" +
             ToLower(ReadAttribute(dir, "bInterfaceNumber")) + "/" + name;
    }
    if (IsUsbDevice(dir)) return "usb/" + UsbIds(dir) + "/" + name;
    const std::string subsystem = Subsystem(dir);
    return subsystem.empty() ? std::string() : subsystem + "/" + name;
  }

  // The device folder of an instance id: <root>/bus/<bus>/devices/<name>.
  fs::path Resolve(const std::string& instanceId) const {
    // Only the text before the first slash and after the last one counts:
    // "usb/vid_abcd&pid_ef01&mi_00/1-2:1.0" gives bus "usb" and name "1-2:1.0". Ids with a single
    // slash parse the same way.
    const size_t first = instanceId.find('/');
    const size_t last = instanceId.rfind('/');
    if (first == std::string::npos || first == 0 || last + 1 >= instanceId.size()) return {};
    const std::string bus = instanceId.substr(0, first);
    const std::string name = instanceId.substr(last + 1);
    if (bus == ".." || name == "..") return {};
    std::error_code ec;
    // Fails, and so gives an empty path, once the device has been unplugged since its id was
    // built.
    fs::path dir = fs::canonical(root_ / "bus" / bus / "devices" / name, ec);
    return ec ? fs::path() : dir;
  }

  fs::path root_;
};

}  // namespace

DeviceSource SysfsDeviceSource(const std::string& sysfsRoot) {
  // The functions below share this reader, so it lives as long as any copy of the source does.
  const auto sysfs = std::make_shared<const Sysfs>(sysfsRoot);
  DeviceSource source;
  // The first on-board UART, the counterpart of COM1.
  source.systemPort = "/dev/ttyS0";
  source.listSerialPorts = [sysfs] { return sysfs->ListSerialPorts(); };
  source.findPortInstanceId = [sysfs](const std::string& port) { return sysfs->FindPortInstanceId(port); };
  source.getParentInstanceId = [sysfs](const std::string& id) { return sysfs->ParentInstanceId(id); };
  source.getLocationPath = [sysfs](const std::string& id) { return sysfs->LocationPath(id); };
  source.listVideoInputs = [sysfs] { return sysfs->ListVideoInputs(); };
  // The feed does not depend on sysfsRoot: a source over another tree opens the same one.
  source.openUeventFeed = [] { return OpenKernelUeventFeed(); };
  return source;
}

DeviceSource SystemDeviceSource() { return SysfsDeviceSource("/sys"); }

// Discovery's view of a Windows machine: SERIALCOMM for the ports, SetupAPI
// and the configuration manager for their topology, DirectShow's system
// device enumerator for the video inputs.

#include "core/windows_include.h"

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <objbase.h>
#include <oleauto.h>
#include <setupapi.h>
#include <strmif.h>
#include <uuids.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_enumeration.h"

namespace {

constexpr DWORD kRegistryBufferSize = 256;
constexpr DWORD kInstanceIdChars = 200;
constexpr CONFIGRET kBufferSmall = 26;  // CR_BUFFER_SMALL

// Defined here rather than through initguid.h, which would define every
// GUID of the headers that follow it in this file.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const DEVPROPKEY kLocationPaths = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 37};

class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() {
    if (Valid()) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  // Two values count as invalid because failures differ: SetupDiOpenDevRegKey reports one as
  // INVALID_HANDLE_VALUE, while a key that was never opened is null.
  bool Valid() const { return key_ != nullptr && key_ != static_cast<HKEY>(INVALID_HANDLE_VALUE); }
  HKEY Get() const { return key_; }

 private:
  HKEY key_;
};

class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
  ~DeviceInfoSet() {
    if (Valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  bool Valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO Get() const { return set_; }

 private:
  HDEVINFO set_;
};

// Owns one COM reference and releases it at the end of its scope. Out and OutVoid hand the bare
// slot to a call that fills it, so they belong on an empty ComRef only: filling it twice would
// lose the first reference unreleased.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return p_; }
  T* Get() const { return p_; }
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Frees whatever a property read stored in it. Text returns the Variant's own string, valid only
// while the Variant lives and only after IsText has returned true.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* Get() { return &v_; }
  bool IsText() const { return v_.vt == VT_BSTR && v_.bstrVal != nullptr; }
  BSTR Text() const { return v_.bstrVal; }

 private:
  VARIANT v_;
};

class ComApartment {
 public:
  // S_FALSE (already initialised on this thread) must be balanced as well;
  // RPC_E_CHANGED_MODE (another model) must not.
  ComApartment() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComApartment() {
    if (initialized_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_;
};

// Measures first, then converts into a string of that size. `length` counts UTF-16 units without a
// closing NUL, so none is added to the result; empty text and a failed measurement both give an
// empty string.
std::string Utf8FromWide(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
  return out;
}

std::string Utf8FromWide(const wchar_t* text) {
  return Utf8FromWide(text, static_cast<int>(wcslen(text)));
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &out[0], size);
  return out;
}

// Text of a registry string up to its first NUL; the data need not hold one.
std::string TextUpToNul(const char* data, DWORD size) {
  const char* end = static_cast<const char*>(std::memchr(data, '\0', size));
  return std::string(data, end != nullptr ? end : data + size);
}

// An empty id must stop here: CM_Locate_DevNodeW takes a zero-length string as the root of the
// device tree, so an unknown device would seem to have been found. The call wants a writable
// buffer, hence the local copy.
bool LocateDevNode(const std::string& instanceId, DEVINST& node) {
  std::wstring wide = WideFromUtf8(instanceId);
  if (wide.empty()) return false;
  return CM_Locate_DevNodeW(&node, &wide[0], CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
}

// Each text value under SERIALCOMM maps a kernel device to a port: the value's name becomes
// deviceName and its data becomes portName, for instance "\Device\USBSER000" and "COM5".
Listing<ListedSerialPort> ListSerialPorts() {
  Listing<ListedSerialPort> out;
  HKEY raw = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &raw) !=
      ERROR_SUCCESS) {
    out.failure = "Failed to open registry key for serial ports";
    return out;
  }
  RegistryKey key(raw);
  for (DWORD index = 0;; ++index) {
    char name[kRegistryBufferSize];
    char data[kRegistryBufferSize];
    // Both sizes work in and out: the call replaces them with the lengths it found, so they are
    // reset for every value.
    DWORD nameSize = kRegistryBufferSize;
    DWORD dataSize = kRegistryBufferSize;
    DWORD type = 0;
    const LONG result = RegEnumValueA(key.Get(), index, name, &nameSize, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
    if (result == ERROR_NO_MORE_ITEMS) break;
    // A value too long for the buffers is passed over; any other failure
    // would repeat for every further index (the key is gone), so it ends.
    if (result == ERROR_MORE_DATA) continue;
    if (result != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    // nameSize leaves out the closing NUL, so the name is taken by length; dataSize may include
    // one, so the data is cut at it.
    out.items.push_back(ListedSerialPort{TextUpToNul(data, dataSize), std::string(name, nameSize)});
  }
  return out;
}

// Walks the present devices of the ports class and reads the PortName value from each one's
// hardware key until one equals `portName` exactly. A device whose key or value cannot be read is
// passed over.
std::string FindPortInstanceId(const std::string& portName) {
  DeviceInfoSet set(SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
  if (!set.Valid()) return {};
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set.Get(), i, &device); ++i) {
    RegistryKey key(SetupDiOpenDevRegKey(set.Get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.Valid()) continue;
    char value[kRegistryBufferSize];
    DWORD size = kRegistryBufferSize;
    DWORD type = 0;
    if (RegQueryValueExA(key.Get(), "PortName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) != ERROR_SUCCESS) {
      continue;
    }
    if (TextUpToNul(value, size) != portName) continue;
    char id[kInstanceIdChars];
    if (SetupDiGetDeviceInstanceIdA(set.Get(), &device, id, kInstanceIdChars, nullptr)) {
      return TextUpToNul(id, kInstanceIdChars);
    }
  }
  return {};
}

// The parent of one function of a composite USB device is the composite device itself. A camera
// and a serial port that are functions of one device therefore share this id, which is what the
// first matching rule compares.
std::string GetParentInstanceId(const std::string& instanceId) {
  DEVINST node = 0;
  DEVINST parent = 0;
  if (!LocateDevNode(instanceId, node) || CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return {};
  wchar_t id[kInstanceIdChars] = {};
  if (CM_Get_Device_IDW(parent, id, kInstanceIdChars, 0) != CR_SUCCESS) return {};
  id[kInstanceIdChars - 1] = L'\0';
  return Utf8FromWide(id);
}

std::string GetLocationPath(const std::string& instanceId) {
  DEVINST node = 0;
  if (!LocateDevNode(instanceId, node)) return {};
  DEVPROPTYPE type = 0;
  ULONG size = 0;
  // Asked without a buffer, the property call only reports the size, so kBufferSmall is the
  // expected answer here and not an error.
  const CONFIGRET probe = CM_Get_DevNode_PropertyW(node, &kLocationPaths, &type, nullptr, &size, 0);
  if ((probe != CR_SUCCESS && probe != kBufferSmall) || size == 0) return {};
  std::vector<BYTE> buffer(size, 0);
  if (CM_Get_DevNode_PropertyW(node, &kLocationPaths, &type, buffer.data(), &size, 0) != CR_SUCCESS) {
    return {};
  }
  // A list of NUL-ended strings; the first is the one wanted.
  const auto* text = reinterpret_cast<const wchar_t*>(buffer.data());
  // Sizes are in bytes, and the second call may have changed `size`. The smaller of the two,
  // divided by the two bytes of a wchar_t, bounds the search: 40 bytes allow 20 characters even
  // when no NUL follows.
  const size_t chars = std::min<size_t>(size, buffer.size()) / sizeof(wchar_t);
  size_t length = 0;
  while (length < chars && text[length] != L'\0') ++length;
  return Utf8FromWide(text, static_cast<int>(length));
}

// On failure `out` stays as it was, so a device without a DevicePath keeps hasPath false and an
// empty path. The text length comes from the BSTR itself.
bool ReadText(IPropertyBag* bag, const wchar_t* name, std::string& out) {
  Variant value;
  if (FAILED(bag->Read(name, value.Get(), nullptr)) || !value.IsText()) return false;
  out = Utf8FromWide(value.Text(), static_cast<int>(SysStringLen(value.Text())));
  return true;
}

Listing<ListedVideoInput> ListVideoInputs() {
  Listing<ListedVideoInput> out;
  // Declared before the COM references, so it is destroyed after them: each Release must run
  // before CoUninitialize.
  ComApartment apartment;
  ComRef<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              devices.OutVoid()))) {
    out.failure = "Failed to create device enumerator";
    return out;
  }
  ComRef<IEnumMoniker> category;
  // S_FALSE: the category is empty (and gives no enumerator).
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, category.Out(), 0) != S_OK) {
    return out;
  }
  // The index grows on every round, also for a device left out by a `continue`: if the first has
  // no readable name, the second still gets index 1.
  for (int32_t index = 0;; ++index) {
    ComRef<IMoniker> moniker;
    if (category->Next(1, moniker.Out(), nullptr) != S_OK) break;
    ComRef<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.OutVoid()))) continue;
    ListedVideoInput input;
    input.index = index;
    if (!ReadText(bag.Get(), L"FriendlyName", input.friendlyName)) continue;
    input.hasPath = ReadText(bag.Get(), L"DevicePath", input.devicePath);
    if (input.hasPath) {
      input.usb = InterfacePathIsUsb(input.devicePath);
      input.instanceId = InstanceIdFromInterfacePath(input.devicePath);
    }
    out.items.push_back(std::move(input));
  }
  return out;
}

}  // namespace

// The functions set here work from their arguments and the system alone, so the source owns
// nothing; openUeventFeed stays unset.
DeviceSource SystemDeviceSource() {
  DeviceSource source;
  source.systemPort = "COM1";
  source.listSerialPorts = ListSerialPorts;
  source.findPortInstanceId = FindPortInstanceId;
  source.getParentInstanceId = GetParentInstanceId;
  source.getLocationPath = GetLocationPath;
  source.listVideoInputs = ListVideoInputs;
  return source;
}

// The registry, switching the camera link, and the portable half of the
// hot-plug monitor (start, stop, device messages, refreshes).

#include "devices/device_manager.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "camera/camera_control.h"
#include "core/text_escape.h"

namespace {

// The manager whose refresh the current thread runs, so that a stop called
// from inside a refresh's callback does not wait for itself.
thread_local const DeviceManager* tRefreshOf = nullptr;

}  // namespace

DeviceManager::ConsoleSink DeviceManager::StandardOutput() {
  return [](const std::string& line) { std::cout << (line + "\n") << std::flush; };
}

DeviceManager::DeviceManager(CameraControl* camera) : DeviceManager(camera, SystemDeviceSource()) {}

DeviceManager::DeviceManager(CameraControl* camera, DeviceSource source, ConsoleSink console)
    : camera_(camera), source_(std::move(source)), console_(std::move(console)) {
  DiscoverDevices();
}

DeviceManager::~DeviceManager() {
  StopHotplugMonitor();
  // Refreshes that outlived the stop's bounded wait still use this object.
  std::unique_lock<std::mutex> lock(refreshMutex_);
  refreshDone_.wait(lock, [this] { return refreshesUnderWay_ == 0; });
}

void DeviceManager::Print(const std::string& line) const {
  // Lines quote names, ports and ids that clients register or devices report:
  // none of their bytes may end the line or forge another one.
  if (console_) console_(EscapeControlBytes(line));
}

void DeviceManager::AddDevice(const DeviceInfo& device) {
  bool madeActive = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device.id.empty()) throw std::runtime_error("Device ID cannot be empty");
    if (devices_.count(device.id) != 0) {
      throw std::runtime_error("Device ID '" + device.id + "' already exists");
    }
    devices_.emplace(device.id, device);
    madeActive = activeDeviceId_.empty();
    if (madeActive) activeDeviceId_ = device.id;
  }
  // The registry may have been emptied by a rediscovery while the link stayed
  // on the last camera: requests must go to the device now active.
  if (madeActive) FollowActiveDevice();
}

bool DeviceManager::HasDevice(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.count(id) != 0;
}

std::vector<DeviceInfo> DeviceManager::GetDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceInfo> out;
  out.reserve(devices_.size());
  for (const auto& entry : devices_) out.push_back(entry.second);
  return out;
}

size_t DeviceManager::GetDeviceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.size();
}

std::string DeviceManager::GetActiveDeviceId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeDeviceId_;
}

DeviceInfo DeviceManager::GetActiveDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activeDeviceId_.empty()) throw std::runtime_error("No active device set");
  const auto it = devices_.find(activeDeviceId_);
  if (it == devices_.end()) {
    throw std::runtime_error("Active device '" + activeDeviceId_ + "' not found in registry");
  }
  return it->second;
}

bool DeviceManager::HasActiveDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !activeDeviceId_.empty() && devices_.count(activeDeviceId_) != 0;
}

bool DeviceManager::IsSerialPortRegistered(const std::string& portName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : devices_) {
    if (entry.second.serialPort == portName) return true;
  }
  return false;
}

bool DeviceManager::RemoveDevice(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  if (id == activeDeviceId_) {
    throw std::runtime_error("Cannot remove active device. Switch to another device first.");
  }
  devices_.erase(it);
  return true;
}

void DeviceManager::SwitchDevice(const std::string& id) {
  std::lock_guard<std::mutex> placement(placementMutex_);
  std::string name;
  std::string serialPort;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = devices_.find(id);
    // Being active is not enough: the link may be elsewhere (never placed,
    // left by a failed restart, or on the port named at start-up).
    if (id == activeDeviceId_ && (it == devices_.end() || it->second.serialPort == linkPort_)) {
      Print("[DeviceManager] Already on device: " + id);
      return;
    }
    if (it == devices_.end()) throw std::runtime_error("Device '" + id + "' not found");
    name = it->second.name;
    serialPort = it->second.serialPort;
  }
  Print("[DeviceManager] Switching to device: " + id + " (" + name + ") on " + serialPort);
  // mutex_ stays free meanwhile: readers are not held up by the restart.
  MoveLink(serialPort, [&] {
    camera_->Shutdown();
    camera_->SetSerialPort(serialPort);
    camera_->Initialize();
    camera_->StartPolling();
  });
  std::string activeId = id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A rediscovery during the restart may have numbered the cameras anew:
    // the one on the link's port is the one that was chosen. When none is
    // there, the chosen device went away meanwhile: the active device stays
    // the one the rediscovery chose (none in an empty registry), and the
    // refresh after it moves the link there.
    const auto it = devices_.find(id);
    if (it == devices_.end() || it->second.serialPort != serialPort) {
      activeId.clear();
      for (const auto& entry : devices_) {
        if (entry.second.serialPort != serialPort) continue;
        activeId = entry.first;
        break;
      }
    }
    if (activeId.empty()) throw std::runtime_error("Device '" + id + "' not found");
    activeDeviceId_ = activeId;
  }
  Print("[DeviceManager] Successfully switched to device: " + activeId);
}

void DeviceManager::StartCameraLink(const std::string& port, bool followActive, int32_t baudRate,
                                    const std::function<void()>& start) {
  std::lock_guard<std::mutex> placement(placementMutex_);
  followActive_ = followActive;
  followBaudRate_ = baudRate;
  MoveLink(port, start);
}

void DeviceManager::FollowActiveDevice() {
  std::lock_guard<std::mutex> placement(placementMutex_);
  if (!followActive_) return;
  std::string wanted;
  {
    // One look: the active id and its port as one rediscovery left them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (activeDeviceId_.empty()) return;
    const auto it = devices_.find(activeDeviceId_);
    if (it == devices_.end()) return;
    wanted = it->second.serialPort;
  }
  if (wanted.empty() || wanted == linkPort_) return;
  MoveLink(wanted, [&] {
    camera_->SetSerialPort(wanted);
    camera_->SetBaudRate(followBaudRate_);
    camera_->Initialize();
  });
}

void DeviceManager::MoveLink(const std::string& port, const std::function<void()>& restart) {
  // Unknown while the restart runs: one that throws leaves the link in an
  // unknown state, and the next refresh must move it again.
  linkPort_.clear();
  restart();
  linkPort_ = port;
}

void DeviceManager::SetDeviceListChangedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  onDeviceListChanged_ = std::move(callback);
}

void DeviceManager::StartHotplugMonitor() {
  if (!monitorWorker_.Start([this] { HotplugThread(); })) return;
  Print("[DeviceManager] Hotplug monitor started");
}

void DeviceManager::StopHotplugMonitor() {
  // The monitor thread never stops the monitor itself; should it ever, the
  // worker does not wait for it.
  monitorWorker_.Stop();
  const size_t own = tRefreshOf == this ? 1 : 0;
  std::unique_lock<std::mutex> lock(refreshMutex_);
  refreshDone_.notify_all();  // ends the waits of refreshes still in their delay
  refreshDone_.wait_for(lock, kStopWaitForRefreshes, [&] { return refreshesUnderWay_ <= own; });
}

void DeviceManager::OnDeviceChange(const std::string& eventName, bool arrival) noexcept {
  try {
    // Counted under the same lock that the stop reads the count with, so a
    // stop either sees this refresh or this message sees the stop.
    std::lock_guard<std::mutex> lock(refreshMutex_);
    if (!monitorWorker_.Running()) return;
    ++refreshesUnderWay_;
  } catch (...) {
    return;  // the lock could not be had; the message is dropped
  }
  try {
    Print("[DeviceManager] " + eventName + " detected (" + (arrival ? "Arrival" : "Removal") + ")");
    std::thread(&DeviceManager::RefreshAfterDeviceChange, this).detach();
  } catch (...) {
    EndRefresh();  // no memory or no thread to be had: this one refresh is dropped
  }
}

void DeviceManager::EndRefresh() {
  std::lock_guard<std::mutex> lock(refreshMutex_);
  --refreshesUnderWay_;
  // Notified under the lock: the waiter may destroy this object as soon as
  // it holds the lock again.
  refreshDone_.notify_all();
}

void DeviceManager::RefreshAfterDeviceChange() {
  tRefreshOf = this;
  try {
    bool go = false;
    {
      std::unique_lock<std::mutex> lock(refreshMutex_);
      // The delay, cut short by a stop.
      go = !refreshDone_.wait_for(lock, kRefreshDelay, [this] { return !monitorWorker_.Running(); });
    }
    if (go) {
      Print("[DeviceManager] Refreshing device list...");
      DiscoverDevices();
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = onDeviceListChanged_;
      }
      // A stop that came during the pass: the service is going down and the
      // objects behind the callback may go with it.
      if (callback && monitorWorker_.Running()) callback();
    }
  } catch (...) {
    // Nothing may leave a refresh thread; the pass and the callback report
    // their own failures.
  }
  tRefreshOf = nullptr;
  EndRefresh();
}

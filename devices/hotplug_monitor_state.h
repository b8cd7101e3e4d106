#pragma once
// Private to the platform files of the hot-plug monitor.

#include <mutex>

#include "devices/device_manager.h"

// Publishes what a stop needs to wake the monitor thread (the Linux feed, the
// Windows thread id) for as long as the thread can be woken.
class DeviceManager::MonitorPublication {
 public:
  MonitorPublication(DeviceManager& manager, MonitorState& state) : manager_(manager) {
    std::lock_guard<std::mutex> lock(manager_.refreshMutex_);
    manager_.monitor_ = &state;
  }
  ~MonitorPublication() {
    std::lock_guard<std::mutex> lock(manager_.refreshMutex_);
    manager_.monitor_ = nullptr;
  }
  MonitorPublication(const MonitorPublication&) = delete;
  MonitorPublication& operator=(const MonitorPublication&) = delete;

 private:
  DeviceManager& manager_;
};

// The Windows hot-plug monitor: a message-only window on the monitor thread,
// registered for USB-device and COM-port interface notifications.

#include "core/windows_include.h"

#include <dbt.h>

#include <iostream>

#include "devices/device_manager.h"
#include "devices/hotplug_monitor_state.h"

namespace {

constexpr char kClassName[] = "KelvraHotplugMonitor";
const GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

LRESULT CALLBACK HotplugWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
    auto* manager = reinterpret_cast<DeviceManager*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Every arrival and removal of both classes counts the same; lParam is
    // not looked at. OnDeviceChange throws nothing.
    if (manager != nullptr && manager->HotplugRunning()) {
      manager->OnDeviceChange("WM_DEVICECHANGE", wParam == DBT_DEVICEARRIVAL);
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

HDEVNOTIFY RegisterInterface(HWND window, const GUID& interfaceClass) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interfaceClass;
  return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

}  // namespace

struct DeviceManager::MonitorState {
  DWORD threadId = 0;
};

void DeviceManager::HotplugThread() {
  try {
    const HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = HotplugWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kClassName;
    RegisterClassExA(&windowClass);  // fails harmlessly when the class is registered already
    const HWND window =
        CreateWindowExA(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (window == nullptr) {
      std::cerr << "[DeviceManager] Failed to create hotplug window" << std::endl;
      return;
    }
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const HDEVNOTIFY usb = RegisterInterface(window, kUsbDeviceInterface);
    const HDEVNOTIFY comPort = RegisterInterface(window, kComPortInterface);
    {
      // The thread's message queue exists since the window does, so a stop
      // from now on can wake the wait below.
      MonitorState state{GetCurrentThreadId()};
      MonitorPublication published(*this, state);
      MSG message;
      while (monitorWorker_.Running()) {
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;  // WM_QUIT, or a failed wait that would repeat
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
    if (usb != nullptr) UnregisterDeviceNotification(usb);
    if (comPort != nullptr) UnregisterDeviceNotification(comPort);
    DestroyWindow(window);
    UnregisterClassA(kClassName, module);
  } catch (...) {
    // Nothing may leave the thread.
  }
}

void DeviceManager::WakeHotplugThread() {
  std::lock_guard<std::mutex> lock(refreshMutex_);
  // Only makes the wait return; the loop then sees the cleared flag.
  if (monitor_ != nullptr) PostThreadMessageA(monitor_->threadId, WM_NULL, 0, 0);
}

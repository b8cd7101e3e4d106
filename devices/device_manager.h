#pragma once
// The device registry: the usable cameras by id, the active one whose port
// carries the camera link, discovery from the attached hardware, switching
// the camera link to another device, and the hot-plug monitor that
// rediscovers after every USB or serial-port arrival and removal.
//
// Threads: the main thread (construction, start-up port choice, stop), the
// web server's handler thread (the API's device actions, a switch), the
// hot-plug monitor thread (device messages) and the detached refresh
// threads (one per device message: wait, discovery, callback).
//
// Locks (the whole order across the layers: README.md, "Lock order"):
//   placementMutex_: linkPort_, followActive_, followBaudRate_. Held over a
//     whole placement of the camera link (start-up, a switch, the refresh
//     after a device change, a registration that makes its device active):
//     the read of the wanted port, the comparison with linkPort_ and the
//     restart, so that two placements never interleave and the last one
//     wins. Taken before mutex_; CameraControl runs under it.
//   mutex_: devices_, activeDeviceId_, onDeviceListChanged_. A discovery pass
//     holds it for its whole run, console lines included. Taken alone or
//     inside placementMutex_; never held while CameraControl or the callback
//     runs.
//   the monitor worker's own lifecycle lock: Start and Stop take it; Stop
//     lets it go before it waits for refreshes.
//   refreshMutex_: refreshesUnderWay_ and monitor_. Taken after the worker's
//     lock (Stop wakes the monitor thread holding both).
//
// Errors: the registry throws std::runtime_error with the texts the API puts
// into its replies; a switch passes CameraControl's exceptions through.
// Discovery throws nothing of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/stoppable_worker.h"
#include "devices/device_enumeration.h"

class CameraControl;

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string serialPort;
};

class DeviceManager {
 public:
  // Receives each console line without its line end, its control bytes
  // escaped (EscapeControlBytes); called from any of the manager's threads,
  // possibly at once.
  using ConsoleSink = std::function<void(const std::string& line)>;
  static ConsoleSink StandardOutput();  // one write and flush per line

  // The longest StopHotplugMonitor waits for refreshes under way.
  static constexpr std::chrono::seconds kStopWaitForRefreshes{10};
  static constexpr std::chrono::milliseconds kRefreshDelay{500};

  // Runs a first discovery before it returns; `camera` is not owned, must
  // outlive the manager, and may be null only where nothing switches.
  explicit DeviceManager(CameraControl* camera);
  DeviceManager(CameraControl* camera, DeviceSource source, ConsoleSink console = StandardOutput());
  // Stops the monitor and waits for every refresh still under way.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- registry ------------------------------------------------------------
  // Throws "Device ID cannot be empty" or "Device ID '<id>' already exists".
  // The first device of a registry without an active one becomes active, and
  // the camera link follows it (FollowActiveDevice) before the call returns;
  // CameraControl's exceptions then pass through with the device added.
  void AddDevice(const DeviceInfo& device);
  bool HasDevice(const std::string& id) const;
  std::vector<DeviceInfo> GetDevices() const;  // ascending id, byte order
  size_t GetDeviceCount() const;
  std::string GetActiveDeviceId() const;  // empty when none
  // Throws "No active device set" or "Active device '<id>' not found in registry".
  DeviceInfo GetActiveDevice() const;
  bool HasActiveDevice() const;
  bool IsSerialPortRegistered(const std::string& portName) const;  // exact bytes
  // False for an unknown id; throws "Cannot remove active device. Switch to
  // another device first." for the active one.
  bool RemoveDevice(const std::string& id);
  // Makes the device active after restarting the camera link on its port
  // (Shutdown, SetSerialPort, Initialize, StartPolling, without the registry
  // lock). Throws "Device '<id>' not found". The active device is not
  // switched again while the link is on its port; when the link is elsewhere
  // (never placed, left by a failed restart, or put on the "--serial" port)
  // it is restarted there like any switch. A restart that throws leaves the
  // active id as it was. When a rediscovery during the restart gave the
  // camera on that port another id, that id becomes active; when it found no
  // device on that port, the rediscovery's choice stays active and the switch
  // throws "Device '<id>' not found".
  void SwitchDevice(const std::string& id);
  // Called after each hot-plug rediscovery, on its refresh thread, with no
  // lock held.
  void SetDeviceListChangedCallback(std::function<void()> callback);

  // ---- camera link placement -------------------------------------------------
  // Start-up, switches, refreshes after device changes and a registration
  // into an empty registry all move the camera link here, one at a time, so
  // that after the last of them the link is on the port of the device they
  // left active.

  // Start-up: runs `start`, which sets the controller up on `port` and starts
  // its link, and records `port` as the link's. With `followActive` the link
  // then follows every change of the active device at `baudRate`; without it
  // (a port named by the user) only switches move it. Before this call
  // nothing follows. `start`'s exceptions pass through.
  void StartCameraLink(const std::string& port, bool followActive, int32_t baudRate,
                       const std::function<void()>& start);
  // When the link follows the active device and that device's port is not
  // empty and is not the link's: SetSerialPort, SetBaudRate and Initialize
  // move the link there. Nothing without an active device: the link stays
  // where it is. CameraControl's exceptions pass through; the next call then
  // moves the link again.
  void FollowActiveDevice();

  // ---- discovery -------------------------------------------------------------
  // Rebuilds the registry from the attached hardware: "kelvra_<n>" for each
  // camera named "Kelvra" that gets a port. Hand-registered devices are
  // dropped. The first camera on the port of the device that was active
  // becomes active (its id may differ from the old one); when there is none,
  // the first camera. Must not be called with the lock held.
  void DiscoverDevices();
  // The pass's port list, sorted (ComparePortsUsbFirst), one entry per name.
  std::vector<SerialPortInfo> EnumerateSerialPorts();
  // The USB and brand cameras in enumeration order, plus at most one brand
  // camera without a path (the fallback candidate).
  std::vector<CameraInfo> EnumerateCameras();
  // The port of `camera` by parent id, location path, vendor and product ids,
  // or the only port; empty when none is reliable. Prints its trace.
  std::string MatchCameraToSerialPort(const CameraInfo& camera,
                                      const std::vector<SerialPortInfo>& ports) const;

  // ---- hot-plug monitor --------------------------------------------------------
  // Starts the monitor thread unless it runs. Throws std::system_error when
  // the thread cannot be created.
  void StartHotplugMonitor();
  // No more refreshes start; the monitor thread is woken and joined; then it
  // waits (at most kStopWaitForRefreshes) for refreshes under way. A refresh
  // still in its delay ends at once; one in its pass skips the callback.
  // Idempotent; may be called from inside the callback.
  void StopHotplugMonitor();
  // A device message of the monitor thread: prints "[DeviceManager] " +
  // eventName + " detected (Arrival)" or "(Removal)" and starts a detached
  // refresh, unless the monitor is stopped. Never throws: a refresh that
  // cannot be started is dropped.
  void OnDeviceChange(const std::string& eventName, bool arrival) noexcept;
  bool HotplugRunning() const { return monitorWorker_.Running(); }

 private:
  void HotplugThread();             // platform: hotplug_monitor_{linux,win32}.cpp
  void WakeHotplugThread();         // platform: ends the monitor thread's wait
  void RefreshAfterDeviceChange();  // body of a refresh thread
  void EndRefresh();
  void Print(const std::string& line) const;
  // Runs `restart` and records `port` as the link's; caller holds placementMutex_.
  void MoveLink(const std::string& port, const std::function<void()>& restart);

  CameraControl* camera_;
  DeviceSource source_;
  ConsoleSink console_;
  std::map<std::string, DeviceInfo> devices_;  // guarded by mutex_
  std::string activeDeviceId_;                 // guarded by mutex_
  mutable std::mutex mutex_;
  std::mutex placementMutex_;
  // The port the camera link was last placed on; empty before start-up and
  // after a restart that threw. Guarded by placementMutex_.
  std::string linkPort_;
  // Whether the link follows the active device, and at which baud rate; set
  // by StartCameraLink. Guarded by placementMutex_.
  bool followActive_ = false;
  int32_t followBaudRate_ = 0;
  std::function<void()> onDeviceListChanged_;  // guarded by mutex_

  // Refreshes that were started and have not ended yet; guarded by
  // refreshMutex_. refreshDone_ signals a refresh's end to a waiting stop,
  // and a stop to the refreshes still in their delay.
  std::mutex refreshMutex_;
  std::condition_variable refreshDone_;
  size_t refreshesUnderWay_ = 0;
  // Platform state of the monitor thread (the Windows thread id to post to,
  // the Linux feed to wake); guarded by refreshMutex_.
  struct MonitorState;
  class MonitorPublication;
  MonitorState* monitor_ = nullptr;
  // Last: the monitor thread uses the members above until it is joined.
  StoppableWorker monitorWorker_{[this] { WakeHotplugThread(); }};
};

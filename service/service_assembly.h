#pragma once
// The running service between the web application object and its run loop:
// builds the long-lived components in a fixed order, chooses the camera
// link's port, sets up the camera controller, connects the components by
// callbacks, starts the background threads and registers the routes. It also
// keeps the wiring alive afterwards: the port refresh after device changes
// and the API's shutdown operation, and it runs the components' part of the
// stop sequence.
//
// Threads: the main thread assembles, and stops after the run loop; the
// hot-plug refresh threads run OnDeviceListChanged; the API's delayed
// shutdown thread runs ShutdownService. Every stop does nothing on a
// component that is already stopped, so the main thread's stop repeats what
// ShutdownService did.
//
// Locks, in this order:
//   callbackGate_: counts device-list callbacks under way; closed on the way
//     down, so that no refresh that outlives the hot-plug monitor's stop
//     reaches the camera or the hub afterwards. Never held while a callback
//     runs; only the count is guarded.
//   then the device manager's placement lock (a switch, or a registration
//     that makes its device active, on the handler thread takes it too):
//     start-up and the refresh move the camera link under it, with the
//     registry's lock and the camera controller's own locks inside it. The
//     broadcast comes after it is released.
// ShutdownService and the main thread's stop never overlap: the main thread
// first ends the API's delayed shutdown (cancels it, or waits for it when it
// runs).
// The whole order across the layers: README.md, "Lock order".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/service_options.h"

class ApiHandler;
class CameraControl;
class DeviceManager;
class SerialCommandDispatcher;
class WebSocketHub;
namespace web {
class WebApp;
}

class ServiceAssembly {
 public:
  static constexpr int32_t kQueueCapacity = 1024;
  static constexpr int32_t kDispatchIntervalMs = 10;
  static constexpr const char* kDeviceListChangedEvent =
      R"({"type":"serial_raw_response","what":"deviceListChanged"})";
  static constexpr const char* kShutdownReason = "Server shutting down";
  static constexpr uint16_t kShutdownCloseCode = 1000;

  // Builds the device manager over the camera controller; the default one
  // discovers the machine's devices. Tests give one over a device source of
  // their own.
  using DeviceManagerFactory = std::function<std::unique_ptr<DeviceManager>(CameraControl*)>;
  // Builds the camera controller; the default one polls on the steady clock.
  // Tests give one with a poll clock of their own.
  using CameraFactory = std::function<std::unique_ptr<CameraControl>()>;

  // Both outlive the assembly. Builds nothing yet.
  ServiceAssembly(const ServiceOptions& options, web::WebApp& app,
                  DeviceManagerFactory makeDeviceManager = {}, CameraFactory makeCamera = {});
  // Ends what the stop left (the same stops, each idempotent), closes the
  // callback gate and destroys the components in the reverse order of their
  // construction.
  ~ServiceAssembly();
  ServiceAssembly(const ServiceAssembly&) = delete;
  ServiceAssembly& operator=(const ServiceAssembly&) = delete;

  // Constructs, wires and starts everything, and registers the routes; the
  // caller then configures and runs the web server. Exceptions of the
  // components pass through; what was built is stopped by StopComponents.
  void Assemble();

  // The components' part of the stop sequence after the run loop: the API's
  // delayed shutdown is ended first, then the hot-plug monitor, the poll
  // thread, the dispatcher and the camera link stop, in this order.
  void StopComponents();

  // Without "--serial": moves the camera link to the active device's port
  // when the link is elsewhere (the device manager, told so at start-up,
  // compares and moves under one lock). With it, the link stays. Swallows
  // every failure without a message.
  void RefreshSerialPort();
  // The device manager's callback: the refresh, then the device-list event
  // to every WebSocket client, also when the refresh failed.
  void OnDeviceListChanged();
  // The API's shutdown operation: stops the background work, closes every
  // WebSocket client with 1000 "Server shutting down", shuts the camera link
  // down and stops the web server.
  void ShutdownService();

  // The start-up port as chosen (or the option's port when none was found).
  const std::string& StartupPort() const { return startupPort_; }

 private:
  // Lets callbacks in until Close(); Close() waits for those under way.
  class CallbackGate {
   public:
    bool Enter();
    void Leave();
    void Close();

   private:
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t underWay_ = 0;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
  };

  void StopHotplugAndCallbacks();

  // First member: destroyed last, after the device manager has waited for
  // its refresh threads, which may still knock at it.
  CallbackGate callbackGate_;
  const ServiceOptions& options_;
  web::WebApp& app_;
  DeviceManagerFactory makeDeviceManager_;
  CameraFactory makeCamera_;
  std::unique_ptr<CameraControl> camera_;
  std::unique_ptr<DeviceManager> deviceManager_;
  std::string startupPort_;
  std::unique_ptr<WebSocketHub> hub_;  // wsMutex and wsClients
  std::unique_ptr<SerialCommandDispatcher> dispatcher_;
  std::unique_ptr<ApiHandler> api_;
};

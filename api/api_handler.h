#pragma once
// The object behind the service's HTTP interface: the "/usbvideoctrl" JSON
// API (device actions, pan/tilt speed, continuous moves, camera path query,
// shutdown) and the forwarding of the panel's camera paths ("/ctrl",
// "/app_data") into the command dispatcher.
//
// Every reply of the API carries "Content-Type: application/json" and a body
// serialised compactly with sorted keys; error bodies are
// {"code":<code>,"error":true,"message":<text>} with code 400 for every API
// error (whatever the status) and 503 only for a full dispatcher queue.
//
// Threads: every handler runs on the web server's single handler thread, one
// at a time. LogUiCommandDone runs on the dispatcher's worker and uses only
// its arguments. The broadcaster, the shutdown handler, the continuous-move
// calls and the thread starter are set on the main thread before the web
// server runs and only read afterwards. The delayed shutdown thread reads
// shutdownHandler_; shutdownMutex_ guards shutdownScheduled_ and
// shutdownCancelled_ and is taken before the shutdown worker's own lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "core/stoppable_worker.h"
#include "web/web_app.h"

class DeviceManager;

class ApiHandler {
 public:
  using Broadcaster = std::function<void(const std::string&)>;
  using ShutdownHandler = std::function<void()>;

  // The camera calls of the continuous moves. By default the camera
  // controller's own; tests give a controller double that supports moves.
  struct ContinuousMoveCalls {
    std::function<CameraControl::PropertyCapabilities(int32_t propertyId)> capabilities;
    std::function<HRESULT(int32_t propertyId, int32_t velocity)> velocity;
  };

  static constexpr int32_t kForwardTimeoutMs = 1000;
  static constexpr int kShutdownDelayMs = 500;
  static constexpr const char* kLogTag = "SerialReq";
  // "register" refuses a device once the registry holds this many, and a name
  // or serialPort longer than this many bytes.
  static constexpr size_t kMaxRegisteredDevices = 1024;
  static constexpr size_t kMaxDeviceTextBytes = 1024;

  // The three components outlive the handler.
  ApiHandler(CameraControl* camera, DeviceManager* deviceManager,
             SerialCommandDispatcher* dispatcher);
  // StopShutdownThread().
  ~ApiHandler();
  ApiHandler(const ApiHandler&) = delete;
  ApiHandler& operator=(const ApiHandler&) = delete;

  void SetBroadcaster(Broadcaster broadcaster);
  void SetShutdownHandler(ShutdownHandler handler);
  void SetContinuousMoveCalls(ContinuousMoveCalls calls);
  // Creates the delayed shutdown thread (by default a std::thread); a test
  // gives one that throws, as thread creation does when the system has none.
  using ThreadStarter = StoppableWorker::ThreadStarter;
  void SetThreadStarter(ThreadStarter starter);

  // {"code":code,"error":true,"message":message}.
  static nlohmann::json ErrorJson(const std::string& message, int32_t code);
  // {"success":true} with every key of `extra` set into it.
  static nlohmann::json SuccessJson(const nlohmann::json& extra);

  // Catch-all route: a raw path starting with "/ctrl" or "/app_data" is
  // forwarded with its raw URL; anything else is 404 "Not Found".
  void HandleCatchAll(const web::Request& request, web::Response& response);
  // Queues the path for the active camera without waiting: 200
  // {"queued":true,"success":true}; 503 with the dispatcher's reason when it
  // refuses; 400 "Invalid camera path" for a path with a byte below 0x21 or
  // 0x7F, which would change the request line sent to the camera.
  void ForwardToSerial(const std::string& path, web::Response& response);
  // The completion callback of a forwarded request that failed for good: one
  // "evt=ui_cmd_done" line in the diagnostic log.
  static void LogUiCommandDone(const std::string& path,
                               const SerialCommandDispatcher::DispatchResult& result);

  // The "/usbvideoctrl" route: "serial_query" with a "path" is forwarded,
  // everything else goes through HandleAction.
  void HandleUsbVideoCtrl(const web::Request& request, web::Response& response);
  web::Response HandleAction(const web::Request& request);
  // 200 {"message":"Service shutting down...","success":true}; the first call
  // with a shutdown handler set runs it 500 ms later on a thread of its own.
  // When that thread cannot be created: 500 "Failed to schedule shutdown: "
  // with the reason, and the next call tries again.
  web::Response HandleShutdown(const web::Request& request);
  // Waits up to the delay (ended early by StopShutdownThread), then runs the
  // shutdown handler unless cancelled.
  void DelayedShutdownThread();
  // Cancels a shutdown that has not started yet and waits for one that runs.
  // The service calls it before its own stop sequence, so that the two never
  // overlap. Idempotent; later shutdown actions schedule nothing.
  void StopShutdownThread();

  // Pan/tilt speed ("key" "speed") and continuous moves ("continuous").
  web::Response HandleSpeed(const web::Request& request);
  web::Response HandleContinuousMove(const web::Request& request, const std::string& key);

  // Device actions.
  web::Response HandleDevices();
  web::Response HandleRegister(const web::Request& request);
  web::Response HandleGetActive();
  web::Response HandleSwitch(const web::Request& request, const std::string& id);
  web::Response HandleDelete(const web::Request& request, const std::string& id);
  web::Response HandleListDevice(const web::Request& request);

  // A query number: leading white space, one optional sign, the digits up to
  // the first non-digit; false without a digit or outside the signed 32-bit
  // range.
  static bool ParseQueryNumber(const std::string& text, int32_t& value);

 private:
  // A reply with the JSON content type. Text that is not valid UTF-8 (an id
  // quoted from the query, a device's name) is written with U+FFFD, so every
  // reply is JSON whatever the bytes.
  static web::Response JsonReply(int status, const nlohmann::json& body);
  static web::Response ErrorReply(int status, const std::string& message);
  void BroadcastEvent(const nlohmann::json& event) const;

  CameraControl* camera_;
  DeviceManager* deviceManager_;
  Broadcaster broadcaster_;
  ShutdownHandler shutdownHandler_;
  SerialCommandDispatcher* dispatcher_;
  ContinuousMoveCalls moveCalls_;

  std::mutex shutdownMutex_;
  bool shutdownScheduled_ = false;  // guarded by shutdownMutex_
  bool shutdownCancelled_ = false;  // guarded by shutdownMutex_
  // Last: the delayed shutdown uses the members above until it is joined.
  StoppableWorker shutdownWorker_;
};

#pragma once
// The service's API objects as the service wires them, for the fuzz targets
// of the API and of the web server: a CameraControl whose camera link is
// never started (a forwarded request that the worker sends is refused by the
// link and retried), a DeviceManager over a machine without cameras or ports
// (only the devices that inputs register exist), a SerialCommandDispatcher
// (started or not), the ApiHandler and the WebSocket hub.
//
// Threads: the fuzzing thread calls the handlers directly (api_query) or the
// web server's handler thread does (web_server); the dispatcher's worker
// runs beside them. movesSupported and velocityFails are set by the fuzzing
// thread between inputs and read by the handler that runs the input.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "api/api_handler.h"
#include "api/web_socket_hub.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "devices/device_manager.h"

namespace fuzz {

inline DeviceSource EmptyMachine() {
  DeviceSource source;
  source.listSerialPorts = [] { return Listing<ListedSerialPort>{}; };
  source.findPortInstanceId = [](const std::string&) { return std::string(); };
  source.getParentInstanceId = [](const std::string&) { return std::string(); };
  source.getLocationPath = [](const std::string&) { return std::string(); };
  source.listVideoInputs = [] { return Listing<ListedVideoInput>{}; };
  return source;
}

struct FuzzService {
  // onBroadcast sees every event the API sends to the WebSocket clients.
  FuzzService(std::function<void(const std::string&)> onBroadcast, int32_t queueCapacity,
              bool startDispatcher)
      : dispatcher(&camera, queueCapacity, 10) {
    if (startDispatcher) dispatcher.Start();
    dispatcher.SetRawResponseCallback(
        [this](const CameraControl::SerialResponse& response) { hub.PublishSerialResponse(response); });
    api.SetBroadcaster([this, onBroadcast](const std::string& text) {
      onBroadcast(text);
      hub.Broadcast(text);
    });
    ApiHandler::ContinuousMoveCalls calls;
    calls.capabilities = [this](int32_t) {
      CameraControl::PropertyCapabilities caps;
      caps.supported = caps.continuous = movesSupported.load();
      return caps;
    };
    calls.velocity = [this](int32_t, int32_t) { return velocityFails.load() ? E_NOTIMPL : S_OK; };
    api.SetContinuousMoveCalls(calls);
  }
  ~FuzzService() {
    api.StopShutdownThread();
    dispatcher.Stop();
    camera.Shutdown();
  }

  // A continuous move of the camera double sleeps its duration on the
  // handler's thread: only inputs with a short one should support it.
  std::atomic<bool> movesSupported{false};
  std::atomic<bool> velocityFails{false};

  CameraControl camera;
  DeviceManager devices{&camera, EmptyMachine(), [](const std::string&) {}};
  SerialCommandDispatcher dispatcher;
  ApiHandler api{&camera, &devices, &dispatcher};
  WebSocketHub hub;
};

}  // namespace fuzz

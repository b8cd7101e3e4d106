#include "service/service_assembly.h"

#include <exception>
#include <iostream>
#include <utility>

#include "api/api_handler.h"
#include "api/web_socket_hub.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "devices/device_manager.h"
#include "service/serial_port_selection.h"
#include "web/web_app.h"

// The closed test and the count share one lock, so Close either sees this callback counted or
// makes it return false. Leave is owed only after true.
bool ServiceAssembly::CallbackGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++underWay_;
  return true;
}

void ServiceAssembly::CallbackGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Notified with the mutex held, so Close cannot return, and the gate be destroyed, before
  // notify_all is done.
  if (--underWay_ == 0) idle_.notify_all();
}

// May be called repeatedly, as the stops do; with nothing under way it returns at once. A callback
// must not call it between Enter and Leave, since it would wait for itself.
void ServiceAssembly::CallbackGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return underWay_ == 0; });
}

ServiceAssembly::ServiceAssembly(const ServiceOptions& options, web::WebApp& app,
                                 DeviceManagerFactory makeDeviceManager, CameraFactory makeCamera)
    : options_(options),
      app_(app),
      makeDeviceManager_(std::move(makeDeviceManager)),
      makeCamera_(std::move(makeCamera)) {}

ServiceAssembly::~ServiceAssembly() {
  StopComponents();
  callbackGate_.Close();
  // Users go before what they point to: the API handler and the dispatcher hold the camera, and
  // their callbacks hold the hub. The routes keep a raw pointer to the handler, so the run loop
  // must have ended.
  api_.reset();
  dispatcher_.reset();
  hub_.reset();
  deviceManager_.reset();
  camera_.reset();
}

void ServiceAssembly::Assemble() {
  camera_ = makeCamera_ ? makeCamera_() : std::make_unique<CameraControl>();
  deviceManager_ = makeDeviceManager_ ? makeDeviceManager_(camera_.get())
                                      : std::make_unique<DeviceManager>(camera_.get());

  if (!SelectSerialPort(options_, *deviceManager_, startupPort_, std::cout, std::cerr)) {
    std::cerr << "No serial device at startup, continue running and wait for hotplug..."
              << std::endl;
    startupPort_ = options_.serialPort;
  }
  PrintEndpointSettings(options_, startupPort_, std::cout);
  // A port named by the user stays where it is; otherwise the link follows
  // the active device from now on.
  deviceManager_->StartCameraLink(startupPort_, !options_.serialPortSpecified, options_.baudRate, [this] {
    InitCameraController(*camera_, startupPort_, options_.baudRate, options_.serialScheme,
                         options_.serialHost, options_.serialTargetPort, options_.tlsVerify,
                         std::cout);
  });

  hub_ = std::make_unique<WebSocketHub>();

  deviceManager_->SetDeviceListChangedCallback([this] { OnDeviceListChanged(); });
  deviceManager_->StartHotplugMonitor();
  camera_->StartPolling();

  app_.WebSocket("/ws", hub_->Handlers());

  dispatcher_ = std::make_unique<SerialCommandDispatcher>(camera_.get(), kQueueCapacity,
                                                          kDispatchIntervalMs);
  dispatcher_->Start();
  WebSocketHub* hub = hub_.get();
  dispatcher_->SetRawResponseCallback(
      [hub](const CameraControl::SerialResponse& response) { hub->PublishSerialResponse(response); });

  api_ = std::make_unique<ApiHandler>(camera_.get(), deviceManager_.get(), dispatcher_.get());
  api_->SetBroadcaster([hub](const std::string& text) { hub->Broadcast(text); });
  api_->SetShutdownHandler([this] { ShutdownService(); });

  ApiHandler* api = api_.get();
  app_.Route("/usbvideoctrl", [api](const web::Request& request, web::Response& response) {
    api->HandleUsbVideoCtrl(request, response);
  });
  app_.CatchAll([api](const web::Request& request, web::Response& response) {
    api->HandleCatchAll(request, response);
  });
}

void ServiceAssembly::StopHotplugAndCallbacks() {
  if (deviceManager_) deviceManager_->StopHotplugMonitor();
  // A refresh that outlived the monitor's wait must not restart the camera
  // link after it has been shut down.
  callbackGate_.Close();
}

void ServiceAssembly::StopComponents() {
  // Before anything else: a shutdown action still in its delay is cancelled,
  // one that runs is waited for, so the two stops never overlap.
  if (api_) api_->StopShutdownThread();
  StopHotplugAndCallbacks();
  if (camera_) camera_->StopPolling();
  if (dispatcher_) dispatcher_->Stop();
  if (camera_) {
    camera_->Shutdown();
    camera_->ReleaseSerialClient();
  }
}

void ServiceAssembly::RefreshSerialPort() {
  try {
    deviceManager_->FollowActiveDevice();
  } catch (...) {
    // A later device event tries again.
  }
}

void ServiceAssembly::OnDeviceListChanged() {
  if (!callbackGate_.Enter()) return;
  RefreshSerialPort();
  try {
    hub_->Broadcast(kDeviceListChangedEvent);
  } catch (...) {
    // Runs on a refresh thread, which nothing may escape.
  }
  callbackGate_.Leave();
}

void ServiceAssembly::ShutdownService() {
  camera_->StopPolling();
  StopHotplugAndCallbacks();
  dispatcher_->Stop();
  // By now the gate is closed and the dispatcher stopped, so no device-list event is broadcast
  // after the clients are closed.
  hub_->CloseAllClients(kShutdownCloseCode, kShutdownReason);
  camera_->Shutdown();
  camera_->ReleaseSerialClient();
  app_.Stop();
}

#pragma once
// The API as the service wires it, on a loopback port: a CameraControl, a
// DeviceManager, a SerialCommandDispatcher, the WebSocket hub and the
// ApiHandler behind the "/ws", "/usbvideoctrl" and catch-all routes of a real
// WebApp; real HTTP and WebSocket clients (Beast) talk to it. The diagnostic
// log goes to a file of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_handler.h"
#include "api/web_socket_hub.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "core/diag_log.h"
#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/wait_until.h"
#include "tests/web/web_test_support.h"

namespace api_test {

using namespace std::chrono_literals;
using web::test::HttpClient;
using web::test::RunningApp;
using web::test::WsClient;

struct ServiceOptions {
  // Empty: the camera's bridge client is never started, so its link stays
  // down (every send answers 203) and nothing waits for a port to open.
  std::string serialPort;
  std::string scheme = "http";
  int32_t queueCapacity = 1024;
  bool startDispatcher = true;
  // The machine that discovery reads: by default one without any device, so
  // that the registry starts empty whatever the test machine holds.
  DeviceSource deviceSource = FakeDevices().Source();
};

// A diagnostic log of the test's own, read back line by line.
class TestLog {
 public:
  TestLog() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("vantrel_api_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised test names
    }
    // A run of its own in the name: several presets may run the same test at once.
    name += "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    path_ = (std::filesystem::temp_directory_path() / (name + ".log")).string();
    DiagLog::Init(true, path_);
  }
  ~TestLog() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Every line, without its end.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  // The messages of the lines with the tag, in order.
  std::vector<std::string> Messages(const std::string& tag) const {
    std::vector<std::string> out;
    const std::string marker = "[" + tag + "] ";
    for (const std::string& line : Texts()) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

 private:
  std::string path_;
};

class ApiService {
 public:
  explicit ApiService(const ServiceOptions& options = {})
      : devices_(&camera_, options.deviceSource, [](const std::string&) {}),
        dispatcher_(&camera_, options.queueCapacity, 10),
        api_(&camera_, &devices_, &dispatcher_) {
    if (!options.serialPort.empty()) {
      camera_.SetSerialPort(options.serialPort);
      camera_.SetEndpointScheme(options.scheme);
      camera_.SetTlsVerify(false);
      camera_.Initialize();
    }
    if (options.startDispatcher) dispatcher_.Start();
    dispatcher_.SetRawResponseCallback(
        [this](const CameraControl::SerialResponse& response) { hub_.PublishSerialResponse(response); });
    api_.SetBroadcaster([this](const std::string& text) { hub_.Broadcast(text); });
    app_ = std::make_unique<RunningApp>([this](web::WebApp& app) {
      app.WebSocket("/ws", hub_.Handlers());
      app.Route("/usbvideoctrl", [this](const web::Request& request, web::Response& response) {
        api_.HandleUsbVideoCtrl(request, response);
      });
      app.CatchAll([this](const web::Request& request, web::Response& response) {
        api_.HandleCatchAll(request, response);
      });
    });
  }
  ~ApiService() {
    app_.reset();
    api_.StopShutdownThread();
    dispatcher_.Stop();
    camera_.Shutdown();
  }

  uint16_t Port() const { return app_->Port(); }
  CameraControl& Camera() { return camera_; }
  DeviceManager& Devices() { return devices_; }
  SerialCommandDispatcher& Dispatcher() { return dispatcher_; }
  WebSocketHub& Hub() { return hub_; }
  ApiHandler& Api() { return api_; }

  HttpClient::Response Get(const std::string& target) { return HttpClient(Port()).Get(target); }

  // A client whose connected event has been read, so the hub holds it (it
  // greets a client only once the client is in its set).
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(Port(), "/ws");
    EXPECT_EQ(NextText(*client), WebSocketHub::kConnectedEvent);
    return client;
  }
  bool WaitForClients(size_t count) {
    return test_support::WaitUntil([&] { return hub_.ClientCount() == count; }, 10s);
  }

  static std::string NextText(WsClient& client) {
    const auto message = client.Receive();
    EXPECT_FALSE(message.error) << message.error.message();
    return message.data;
  }

  // The one event the client got since the last call, or none: a marker
  // broadcast after the action shows that nothing else came before it. Each
  // call has its own marker; those of earlier calls (which every client
  // gets) are skipped.
  std::optional<std::string> NextEventOrNone(WsClient& client) {
    const std::string marker = std::string(kMarkerPrefix) + std::to_string(++markers_) + "--";
    hub_.Broadcast(marker);
    std::optional<std::string> event;
    for (;;) {
      const auto message = ReceiveSkippingMarkers(client, marker);
      if (message.error) return event;
      if (message.data == marker) return event;
      EXPECT_FALSE(event) << "a second event: " << message.data;
      event = message.data;
    }
  }
  // The next frame that is not a marker of NextEventOrNone (but `keep`).
  static WsClient::Message ReceiveSkippingMarkers(WsClient& client, const std::string& keep = {}) {
    for (;;) {
      auto message = client.Receive();
      EXPECT_FALSE(message.error) << message.error.message();
      if (message.error || message.data == keep || message.data.rfind(kMarkerPrefix, 0) != 0) {
        return message;
      }
    }
  }

 private:
  static constexpr const char* kMarkerPrefix = "--marker-";
  std::atomic<int> markers_{0};
  CameraControl camera_;
  DeviceManager devices_;
  SerialCommandDispatcher dispatcher_;
  WebSocketHub hub_;
  ApiHandler api_;
  std::unique_ptr<RunningApp> app_;
};

// One request and what it must give: status, exact body, and the event a
// WebSocket client sees (or none).
struct Row {
  std::string target;
  int status;
  std::string body;
  std::optional<std::string> event;
};

inline std::string ErrorBody(const std::string& message) {
  return R"({"code":400,"error":true,"message":")" + message + R"("})";
}

inline void CheckRows(ApiService& service, WsClient& watcher, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto reply = service.Get(row.target);
    EXPECT_EQ(reply.result_int(), row.status);
    EXPECT_EQ(reply.body(), row.body);
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(service.NextEventOrNone(watcher), row.event);
  }
}

}  // namespace api_test

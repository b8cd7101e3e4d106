// The assembly in-process over a fake machine whose cameras are simulated on
// ptys: the start-up port from discovery, the port refresh after a device
// change with its event, and the shutdown operation with its close frames.

#include "service/service_assembly.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"
#include "tests/e2e/event_client.h"
#include "tests/e2e/service_process.h"
#include "tests/support/camera_simulator.h"
#include "web/web_app.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 15s;

std::string TtyAdd() {
  return std::string("add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=tty\0SEQNUM=7\0",
                     69);
}

template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServiceAssemblyTest : public ::testing::Test {
 protected:
  ServiceAssemblyTest() {
    first_.Start();
    second_.Start();
  }
  ~ServiceAssemblyTest() override {
    if (runner_.joinable()) {
      app_.Stop();
      runner_.join();
    }
  }

  static FakeMachine CameraOn(const std::string& port) {
    FakeMachine machine;
    machine.systemPort = "/dev/ttyS0";
    AddCompositeCamera(machine, 0, "Kelvra Cam", port, "SN1");
    return machine;
  }

  // Assembles over the fake machine and runs the web server on a thread.
  void Start(const ServiceOptions& options) {
    options_ = options;
    service_ = std::make_unique<ServiceAssembly>(options_, app_, [this](CameraControl* camera) {
      return std::make_unique<DeviceManager>(camera, devices_.Source(), console_.Sink());
    });
    service_->Assemble();
    app_.SetPort(0);
    app_.SetBindAddress("127.0.0.1");
    app_.SetLogLevel(web::LogLevel::Warning);
    runner_ = std::thread([this] { app_.Run(); });
    ASSERT_TRUE(app_.WaitUntilListening(10000));
    port_ = app_.BoundPort();
  }

  // The shutdown operation, from a thread of its own as the API runs it,
  // then the main thread's stop after the run loop.
  void ShutDown(const std::vector<e2e::EventClient*>& clients) {
    std::thread shutdown([this] { service_->ShutdownService(); });
    runner_.join();
    shutdown.join();
    service_->StopComponents();
    for (auto* client : clients) {
      const auto close = client->WaitForClose(kTimeout);
      ASSERT_TRUE(close);
      EXPECT_EQ(1000, close->code);
      EXPECT_EQ("Server shutting down", close->reason);
    }
  }

  CameraSimulator first_, second_;
  FakeDevices devices_;
  LineLog console_;
  ServiceOptions options_;
  web::WebApp app_;
  std::unique_ptr<ServiceAssembly> service_;
  std::thread runner_;
  int port_ = 0;
};

TEST_F(ServiceAssemblyTest, DeviceChangeMovesTheLinkToTheActiveDevicesPortAndTellsEveryClient) {
  devices_.Set(CameraOn(first_.PortPath()));
  Start(ServiceOptions{});
  EXPECT_EQ(first_.PortPath(), service_->StartupPort());
  ASSERT_TRUE(Eventually([&] { return first_.ChannelIsUp(); }));
  e2e::EventClient a(port_), b(port_);

  // The camera moved to another port.
  devices_.Set(CameraOn(second_.PortPath()));
  devices_.Uevents().Push(TtyAdd());
  EXPECT_TRUE(a.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  EXPECT_TRUE(b.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  // The link was moved before the event went out.
  EXPECT_GE(first_.CloseChannelCount(), 1);
  ASSERT_TRUE(Eventually([&] { return second_.ChannelIsUp(); }));
  // The new link may still be asking the camera for its scheme: a request
  // sent meanwhile fails after its retries, as a panel's would, and is asked again.
  bool answered = false;
  for (int attempt = 0; attempt < 15 && !answered; ++attempt) {
    const auto reply = e2e::HttpGet(port_, "/ctrl/get?k=iso&moved=1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(200, reply->status);
    answered = a.WaitFor([](const std::string& f) { return f.find("moved=1") != std::string::npos; },
                         std::chrono::seconds(1))
                   .has_value();
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(second_.WaitForRequests(1, kTimeout));

  // A device event that changes nothing still tells the clients, and keeps the link.
  devices_.Uevents().Push(TtyAdd());
  EXPECT_TRUE(Eventually([&] {
    size_t events = 0;
    for (const auto& frame : a.Frames()) events += frame == ServiceAssembly::kDeviceListChangedEvent;
    return events == 2;
  }));
  EXPECT_EQ(0, second_.CloseChannelCount());

  ShutDown({&a, &b});
  // The stop closed the camera's channel.
  EXPECT_GE(second_.CloseChannelCount(), 1);
  EXPECT_EQ(std::vector<std::string>{}, first_.UnexpectedFrames());
  EXPECT_EQ(std::vector<std::string>{}, second_.UnexpectedFrames());
}

TEST_F(ServiceAssemblyTest, NamedPortStaysOnDeviceEvents) {
  devices_.Set(CameraOn(first_.PortPath()));
  ServiceOptions options;
  options.serialPort = first_.PortPath();
  options.serialPortSpecified = true;
  Start(options);
  EXPECT_EQ(first_.PortPath(), service_->StartupPort());
  ASSERT_TRUE(Eventually([&] { return first_.ChannelIsUp(); }));
  e2e::EventClient a(port_);

  devices_.Set(CameraOn(second_.PortPath()));
  devices_.Uevents().Push(TtyAdd());
  EXPECT_TRUE(a.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  EXPECT_EQ(0, first_.CloseChannelCount());
  EXPECT_EQ(0, second_.NewChannelCount());
  ShutDown({&a});
}

}  // namespace

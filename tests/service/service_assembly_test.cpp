// The assembly in-process over a fake machine whose cameras are simulated on
// ptys: the start-up port from discovery, the port refresh after a device
// change with its event, the camera link and the active device after
// switches, registrations and device events, the endpoint options and the
// poll thread on the wire, and the shutdown operation with its close frames.

#include "service/service_assembly.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_control.h"
#include "devices/device_manager.h"
#include "tests/camera/camera_test_support.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/event_client.h"
#include "tests/support/service_process.h"
#include "tests/support/wait_until.h"
#include "web/web_app.h"

namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;
constexpr auto kTimeout = 15s;

std::string TtyAdd() {
  return std::string("add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=tty\0SEQNUM=7\0",
                     69);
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

  // Two cameras, SN1 on the first simulator and SN2 on the second.
  FakeMachine TwoCameras() const {
    FakeMachine machine;
    machine.systemPort = "/dev/ttyS0";
    AddCompositeCamera(machine, 0, "Kelvra A", first_.PortPath(), "SN1");
    AddCompositeCamera(machine, 1, "Kelvra B", second_.PortPath(), "SN2");
    return machine;
  }

  // Assembles over the fake machine and runs the web server on a thread.
  // `pollClock`, when given, drives the camera's poll thread.
  void Start(const ServiceOptions& options, CameraControl::PollClock pollClock = {}) {
    options_ = options;
    ServiceAssembly::CameraFactory makeCamera;
    if (pollClock.now) {
      makeCamera = [pollClock] { return std::make_unique<CameraControl>(pollClock); };
    }
    service_ = std::make_unique<ServiceAssembly>(
        options_, app_,
        [this](CameraControl* camera) {
          camera_ = camera;
          auto sink = console_.Sink();
          auto manager = std::make_unique<DeviceManager>(
              camera, devices_.Source(), [this, sink](const std::string& line) {
                sink(line);
                if (onSwitchLine_ && (line.rfind("[DeviceManager] Switching to", 0) == 0 ||
                                       line.rfind("[DeviceManager] Successfully", 0) == 0)) {
                  onSwitchLine_(line);
                }
              });
          manager_ = manager.get();
          return manager;
        },
        makeCamera);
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

  // Starts on `machine` with an explicit http endpoint: no scheme probe.
  void StartHttp(FakeMachine machine, CameraControl::PollClock pollClock = {}) {
    devices_.Set(std::move(machine));
    ServiceOptions options;
    options.serialScheme = "http";
    Start(options, std::move(pollClock));
  }
  void SwitchThroughTheApi(const std::string& id) {
    const auto reply = e2e::HttpGet(port_, "/usbvideoctrl?action=switch&deviceId=" + id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(200, reply->status) << reply->body;
  }
  void RegisterThroughTheApi(const CameraSimulator& sim) {
    const auto reply = e2e::HttpGet(port_, "/usbvideoctrl?action=register&serialPort=" + sim.PortPath());
    ASSERT_TRUE(reply);
    EXPECT_EQ(200, reply->status) << reply->body;
  }
  // Pushes an unrelated device event and waits for the `count`th device-list
  // event, which goes out after the refresh.
  void DeviceEvent(e2e::EventClient& client, size_t count) {
    devices_.Uevents().Push(TtyAdd());
    EXPECT_TRUE(WaitUntil([&] {
      size_t events = 0;
      for (const auto& frame : client.Frames()) events += frame == ServiceAssembly::kDeviceListChangedEvent;
      return events >= count;
    }, kTimeout));
  }

  // The port the camera link runs on (the controller's, as its last
  // Initialize used it) and the active device's; call with no restart under way.
  std::string LinkPort() const { return CameraControlTestPeer::SerialPort(*camera_); }
  std::string ActivePort() const { return manager_->GetActiveDevice().serialPort; }
  std::string IdOn(const CameraSimulator& sim) const {
    for (const auto& device : manager_->GetDevices()) {
      if (device.serialPort == sim.PortPath()) return device.id;
    }
    return {};
  }
  // Forwards camera requests until one carrying `tag` reaches `sim`: a new
  // link may still be coming up, and a request sent meanwhile fails after
  // its retries, as a panel's would.
  bool RequestReaches(CameraSimulator& sim, const std::string& tag) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      const auto reply = e2e::HttpGet(port_, "/ctrl/get?k=iso&" + tag);
      if (!reply || reply->status != 200) return false;
      if (WaitUntil([&] { return ReachedAny(sim, tag); }, 500ms)) return true;
    }
    return false;
  }
  bool ReachedAny(const CameraSimulator& sim, const std::string& tag) const {
    for (const auto& request : sim.Requests()) {
      if (request.target.find(tag) != std::string::npos) return true;
    }
    return false;
  }

  CameraSimulator first_, second_;
  FakeDevices devices_;
  CameraControl* camera_ = nullptr;
  DeviceManager* manager_ = nullptr;
  // Runs on the switching thread at the switch's "Switching" and
  // "Successfully" lines (printed without the registry lock).
  std::function<void(const std::string&)> onSwitchLine_;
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
  ASSERT_TRUE(WaitUntil([&] { return first_.ChannelIsUp(); }, kTimeout));
  e2e::EventClient a(port_), b(port_);

  // The camera moved to another port.
  devices_.Set(CameraOn(second_.PortPath()));
  devices_.Uevents().Push(TtyAdd());
  EXPECT_TRUE(a.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  EXPECT_TRUE(b.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  // The link was moved before the event went out.
  EXPECT_GE(first_.CloseChannelCount(), 1);
  ASSERT_TRUE(WaitUntil([&] { return second_.ChannelIsUp(); }, kTimeout));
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
  DeviceEvent(a, 2);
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
  ASSERT_TRUE(WaitUntil([&] { return first_.ChannelIsUp(); }, kTimeout));
  e2e::EventClient a(port_);

  devices_.Set(CameraOn(second_.PortPath()));
  devices_.Uevents().Push(TtyAdd());
  EXPECT_TRUE(a.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  EXPECT_EQ(0, first_.CloseChannelCount());
  EXPECT_EQ(0, second_.NewChannelCount());
  ShutDown({&a});
}

TEST_F(ServiceAssemblyTest, ChosenCameraKeepsTheLinkThroughDeviceEventsUntilItIsUnplugged) {
  CameraSimulator third;
  third.Start();
  FakeMachine three = TwoCameras();
  AddCompositeCamera(three, 2, "Kelvra C", third.PortPath(), "SN3");
  StartHttp(three);
  e2e::EventClient a(port_);
  SwitchThroughTheApi(IdOn(third));
  EXPECT_TRUE(RequestReaches(third, "switched=1"));

  // An unrelated plug-in, then another camera unplugged (the ids after it
  // shift): the chosen camera stays active and keeps the link.
  DeviceEvent(a, 1);
  FakeMachine two;
  two.systemPort = "/dev/ttyS0";
  AddCompositeCamera(two, 0, "Kelvra A", first_.PortPath(), "SN1");
  AddCompositeCamera(two, 1, "Kelvra C", third.PortPath(), "SN3");
  devices_.Set(two);
  DeviceEvent(a, 2);
  EXPECT_EQ(third.PortPath(), ActivePort());
  EXPECT_EQ(third.PortPath(), LinkPort());
  EXPECT_EQ(0, third.CloseChannelCount());
  EXPECT_TRUE(RequestReaches(third, "kept=1"));
  EXPECT_FALSE(ReachedAny(first_, "kept=1"));

  // The chosen camera unplugged: the first remaining one takes the link.
  devices_.Set(TwoCameras());
  DeviceEvent(a, 3);
  EXPECT_EQ(first_.PortPath(), ActivePort());
  EXPECT_EQ(first_.PortPath(), LinkPort());
  EXPECT_TRUE(RequestReaches(first_, "unplugged=1"));
  ShutDown({&a});
}

TEST_F(ServiceAssemblyTest, SwitchesRacingRefreshesLeaveTheLinkOnTheActiveDevice) {
  StartHttp(TwoCameras());
  const std::string firstId = IdOn(first_);
  const std::string secondId = IdOn(second_);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> go{false};
    // The switch through the API's road, beside a refresh thread's pass and callback.
    std::thread switcher([&] {
      while (!go.load()) std::this_thread::yield();
      manager_->SwitchDevice(round % 3 == 2 ? firstId : secondId);
    });
    std::thread refresher([&] {
      while (!go.load()) std::this_thread::yield();
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      manager_->DiscoverDevices();
      service_->OnDeviceListChanged();
    });
    go = true;
    switcher.join();
    refresher.join();
    ASSERT_EQ(ActivePort(), LinkPort());
  }
  CameraSimulator& active = ActivePort() == first_.PortPath() ? first_ : second_;
  EXPECT_TRUE(RequestReaches(active, "raced=1"));
  ShutDown({});
}

TEST_F(ServiceAssemblyTest, StartupWithoutADeviceMovesTheLinkToTheFirstOneWithTheOptionsEndpoint) {
  ServiceOptions options;
  options.serialPort = camera_test::MissingPortName();
  options.serialScheme = "http";
  options.serialHost = "cam.example";
  options.baudRate = 57600;
  Start(options);
  EXPECT_EQ(options.serialPort, service_->StartupPort());
  e2e::EventClient a(port_);

  devices_.Set(CameraOn(first_.PortPath()));
  devices_.Uevents().Push(TtyAdd());
  ASSERT_TRUE(a.WaitForText(ServiceAssembly::kDeviceListChangedEvent, kTimeout));
  ASSERT_TRUE(RequestReaches(first_, "arrived=1"));
  for (const auto& request : first_.Requests()) {
    EXPECT_EQ("cam.example", request.Header("Host").value_or("")) << request.target;
  }
  // The refresh opened the port at the options' baud rate.
  const int probe = open(first_.PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  termios tio{};
  EXPECT_EQ(0, tcgetattr(probe, &tio));
  close(probe);
  EXPECT_EQ(static_cast<speed_t>(B57600), cfgetospeed(&tio));
  ShutDown({&a});
}

TEST_F(ServiceAssemblyTest, RegistrationIntoARegistryThatARediscoveryEmptiedTakesTheLink) {
  StartHttp(CameraOn(first_.PortPath()));
  e2e::EventClient a(port_);
  ASSERT_TRUE(RequestReaches(first_, "before=1"));

  // The camera unplugged: no device is left, and the link stays where it is.
  devices_.Set(FakeMachine{});
  DeviceEvent(a, 1);
  EXPECT_EQ(0u, manager_->GetDeviceCount());
  EXPECT_EQ(first_.PortPath(), LinkPort());
  EXPECT_EQ(0, first_.CloseChannelCount());

  // The link is on the new active device before the registration answers.
  RegisterThroughTheApi(second_);
  EXPECT_EQ(second_.PortPath(), LinkPort());
  EXPECT_TRUE(RequestReaches(second_, "registered=1"));
  EXPECT_FALSE(ReachedAny(first_, "registered=1"));
  ShutDown({&a});
}

// Started with no camera, on a port that does not exist: with the port left
// to discovery (false) the registration moves the link and the switch finds
// it there; with "--serial" (true) only the switch moves it.
class StartWithoutCameraTest : public ServiceAssemblyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartWithoutCameraTest, RegisterThenSwitchPutsTheLinkOnTheRegisteredCamera) {
  const bool named = GetParam();
  ServiceOptions options;
  options.serialPort = camera_test::MissingPortName();
  options.serialPortSpecified = named;
  options.serialScheme = "http";
  Start(options);

  RegisterThroughTheApi(first_);
  EXPECT_EQ(named ? options.serialPort : first_.PortPath(), LinkPort());
  SwitchThroughTheApi("device1");
  EXPECT_EQ(1u, console_.Count(named ? "[DeviceManager] Successfully switched to device: device1"
                                     : "[DeviceManager] Already on device: device1"));
  EXPECT_EQ(first_.PortPath(), LinkPort());
  EXPECT_TRUE(RequestReaches(first_, "registered=1"));
  ShutDown({});
}

INSTANTIATE_TEST_SUITE_P(PortChoice, StartWithoutCameraTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedPort" : "DiscoveredPort";
                         });

TEST_F(ServiceAssemblyTest, TargetPortOptionOutlivesTheSchemeOption) {
  // The scheme resets the target port: it must be given first.
  devices_.Set(CameraOn(first_.PortPath()));
  ServiceOptions options;
  options.serialScheme = "http";
  options.serialTargetPort = 443;
  Start(options);
  ASSERT_TRUE(first_.WaitForFrames(
      [](const std::vector<CameraSimulator::FrameRecord>& frames) {
        for (const auto& frame : frames) {
          if (frame.channel == 0 && frame.targetPort != 0) return true;
        }
        return false;
      },
      kTimeout));
  EXPECT_EQ(443, first_.LastNewChannelPort());
  ShutDown({});
}

TEST_F(ServiceAssemblyTest, PollThreadOfTheAssemblyQueriesTheCamera) {
  camera_test::FakePollClock clock;
  StartHttp(CameraOn(first_.PortPath()), clock.Clock());
  // Nothing else sends: the rotation's first two queries come from the poll thread.
  EXPECT_TRUE(WaitUntil([&] {
    return ReachedAny(first_, "/ctrl/pt?action=query&detail=y") &&
           ReachedAny(first_, "/ctrl/get?k=lens_zoom_pos");
  }, kTimeout));
  ShutDown({});
}

TEST_F(ServiceAssemblyTest, ActiveIdChangesOnlyAfterASuccessfulRestart) {
  std::mutex seenMutex;
  std::vector<std::string> seen;  // line, then the active id at that moment
  onSwitchLine_ = [&](const std::string& line) {
    const std::string id = manager_->GetActiveDeviceId();
    std::lock_guard<std::mutex> lock(seenMutex);
    const size_t word = std::string("[DeviceManager] ").size();
    seen.push_back(line.substr(word, line.find(' ', word) - word) + " " + id);
  };
  camera_test::FakePollClock clock;
  StartHttp(TwoCameras(), clock.Clock());
  const std::string firstId = IdOn(first_);
  const std::string secondId = IdOn(second_);

  // A restart that throws: a switch from the poll thread cannot stop it.
  std::atomic<int> stage{0};  // 1: switching, 2: done
  std::string failure;
  clock.SetHook([&] {
    int idle = 0;
    if (!stage.compare_exchange_strong(idle, 1)) return;
    try {
      manager_->SwitchDevice(secondId);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stage = 2;
  });
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 2; }, kTimeout));
  clock.SetHook({});
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(firstId, manager_->GetActiveDeviceId());

  // A switch through the API: the old id until the restart is through.
  SwitchThroughTheApi(secondId);
  EXPECT_EQ(secondId, manager_->GetActiveDeviceId());
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ((std::vector<std::string>{"Switching " + firstId, "Switching " + firstId,
                                        "Successfully " + secondId}),
              seen);
  }
  EXPECT_TRUE(RequestReaches(second_, "switched=1"));
  ShutDown({});
}

}  // namespace

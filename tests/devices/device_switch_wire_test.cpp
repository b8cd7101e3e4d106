// A device switch through a real CameraControl between two simulated
// cameras on real pseudo-terminals, while the dispatcher keeps sending.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/camera_simulator.h"

namespace {

using std::chrono::milliseconds;

TEST(DeviceSwitchWire, MovesTheLinkToTheNewPortWhileTheDispatcherSends) {
  CameraSimulator simA;
  CameraSimulator simB;
  simA.Start();
  simB.Start();
  CameraControl camera;
  camera.SetSerialPort(simA.PortPath());
  camera.SetEndpointScheme("http");
  camera.Initialize();
  LineLog log;
  DeviceManager manager(&camera, DeviceSource{}, log.Sink());
  manager.AddDevice({"camA", "Kelvra A", simA.PortPath()});
  manager.AddDevice({"camB", "Kelvra B", simB.PortPath()});

  SerialCommandDispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();
  std::atomic<bool> feeding{true};
  std::atomic<int> queued{0};
  std::thread feeder([&] {
    while (feeding.load()) {
      if (dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", 500, nullptr)) ++queued;
      std::this_thread::sleep_for(milliseconds(20));  // a panel's pace, not a wait for a condition
    }
  });
  ASSERT_TRUE(simA.WaitForRequests(3, milliseconds(10000)));

  manager.SwitchDevice("camB");
  const size_t onAAtSwitch = simA.Requests().size();
  EXPECT_EQ(manager.GetActiveDevice().serialPort, simB.PortPath());
  EXPECT_GE(simA.CloseChannelCount(), 1);  // the old link was closed in order
  ASSERT_TRUE(simB.WaitForRequests(3, milliseconds(10000)));
  const int queuedBeforeStop = queued.load();
  feeding = false;
  feeder.join();
  dispatcher.Stop();
  camera.Shutdown();

  EXPECT_EQ(simA.Requests().size(), onAAtSwitch);  // nothing went to the old port afterwards
  EXPECT_GT(queuedBeforeStop, 6);
  EXPECT_TRUE(simA.UnexpectedFrames().empty());
  EXPECT_TRUE(simB.UnexpectedFrames().empty());
  EXPECT_EQ(log.Count("[DeviceManager] Switching to device: camB (Kelvra B) on " + simB.PortPath()), 1u);
  EXPECT_EQ(log.Count("[DeviceManager] Successfully switched to device: camB"), 1u);
}

}  // namespace

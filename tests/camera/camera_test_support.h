#pragma once
// Portable fixtures of the camera tests (native and under Wine): a diagnostic
// log of each test's own read back by tag, collectors for completion results
// and camera answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/serial_http_client.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"

// White-box view of the controller's settings and client.
class CameraControlTestPeer {
 public:
  static bool HasClient(CameraControl& camera) { return camera.HasClient(); }
  static SerialHttpClient::EndpointConfig Endpoint(CameraControl& camera);
  static bool ClientRunning(CameraControl& camera);
  static bool LinkUp(CameraControl& camera);
  static std::string Scheme(CameraControl& camera) { return camera.scheme_; }
  static int32_t TargetPort(CameraControl& camera) { return camera.targetPort_; }
  static int32_t BaudRate(CameraControl& camera) { return camera.baudRate_; }
  static std::string Host(CameraControl& camera) { return camera.host_; }
  static std::string SerialPort(CameraControl& camera) { return camera.serialPort_; }
  static std::map<int32_t, int32_t> PtzSpeeds(CameraControl& camera) { return camera.ptzSpeed_; }
  // The client object itself, to tell a replacement apart from a restart.
  static const SerialHttpClient* Client(CameraControl& camera);
};

namespace camera_test {

// Each test logs to a file of its own, removed when the test passed.
class CameraLogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Messages of one tag, in order.
  std::vector<std::string> Messages(const std::string& tag) const;
  std::vector<std::string> DispatcherMessages() const { return Messages("SerialDispatcher"); }
  // Messages of the tag that start with `prefix`.
  std::vector<std::string> MessagesStarting(const std::string& tag, const std::string& prefix) const;
  // Waits for the bridge's line of an answer paired with `path`: it has
  // passed the bridge, whether or not a callback heard it.
  bool WaitForBridgeAnswer(const std::string& path, std::chrono::milliseconds timeout) const;

  std::string logPath_;
};

// Thread-safe list of what a callback received, from any thread.
template <typename T>
class Collector {
 public:
  std::function<void(const T&)> Callback() {
    return [this](const T& item) {
      std::lock_guard<std::mutex> lock(mutex_);
      list_.push_back(item);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return list_.size() >= count; });
  }
  std::vector<T> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> list_;
};

// Completion results, and camera answers from a raw-response callback.
using Results = Collector<SerialCommandDispatcher::DispatchResult>;
using Responses = Collector<CameraControl::SerialResponse>;

// A poll clock that the poll thread advances by its own sleeps; each sleep
// also waits a millisecond of real time, so that other threads can look in
// between. The hook, when set, runs on the poll thread inside each sleep.
class FakePollClock {
 public:
  CameraControl::PollClock Clock();
  std::vector<std::chrono::milliseconds> Sleeps();
  void SetHook(std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};                 // guarded by mutex_
  std::vector<std::chrono::milliseconds> sleeps_;               // guarded by mutex_
  std::function<void()> hook_;                                  // guarded by mutex_
};

// Queues three ordinary requests and then three pan/tilt moves behind them,
// so that the worker is held up by spacing while the moves arrive. Returns
// the paths that must reach the camera, in order: the three requests and the
// newest move. False (and nothing returned) when an enqueue was refused.
bool EnqueueMovesBehindBusyWorker(SerialCommandDispatcher& dispatcher, std::vector<std::string>& expected);

// A serial port name that no machine has: its link never comes up.
std::string MissingPortName();

}  // namespace camera_test

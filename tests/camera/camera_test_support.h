#pragma once
// Portable fixtures of the camera tests (native and under Wine): a diagnostic
// log of each test's own read back by tag, collectors for completion results
// and camera answers, and a condition wait.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
  // The client object itself, to tell a replacement apart from a restart.
  static const SerialHttpClient* Client(CameraControl& camera);
};

namespace camera_test {

// Polls every 5 ms; the predicate gets one last look at the deadline.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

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

// A serial port name that no machine has: its link never comes up.
std::string MissingPortName();

}  // namespace camera_test

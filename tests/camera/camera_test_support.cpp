/*
 * Gives the camera tests locked peeks at a controller's client, a per-test log file to read back,
 * a fake clock for the poll thread, and a ready-made burst of dispatcher requests. The fixture
 * opens a uniquely named log in SetUp, and the message readers parse that file afresh on each
 * call, so tests can observe work done on other threads by polling it. The fake clock moves only
 * when its own sleep function is called, and one mutex guards its time, sleep list and hook.
 */
#include "tests/camera/camera_test_support.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "core/diag_log.h"
#include "tests/support/wait_until.h"

SerialHttpClient::EndpointConfig CameraControlTestPeer::Endpoint(CameraControl& camera) {
  std::shared_lock<std::shared_mutex> lock(camera.clientMutex_);
  return camera.client_ ? camera.client_->GetEndpoint() : SerialHttpClient::EndpointConfig{};
}

bool CameraControlTestPeer::ClientRunning(CameraControl& camera) {
  std::shared_lock<std::shared_mutex> lock(camera.clientMutex_);
  return camera.client_ && camera.client_->IsRunning();
}

bool CameraControlTestPeer::LinkUp(CameraControl& camera) {
  std::shared_lock<std::shared_mutex> lock(camera.clientMutex_);
  return camera.client_ && camera.client_->IsLinkUp();
}

// The lock ends with the return, so the raw pointer carries no ownership and suits identity
// comparison rather than use.
const SerialHttpClient* CameraControlTestPeer::Client(CameraControl& camera) {
  std::shared_lock<std::shared_mutex> lock(camera.clientMutex_);
  return camera.client_.get();
}

namespace camera_test {

using Clock = std::chrono::steady_clock;

namespace {

// Tells apart runs of the same test at once (several presets, several
// checkouts) that share the temporary folder; portable where a process id
// is not.
const std::string& RunToken() {
  // Built once per process, so every test in one run shares the token.
  static const std::string token = [] {
    std::random_device random;
    const auto ticks = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
    return std::to_string(random()) + "_" + std::to_string(ticks % 1000000007ULL);
  }();
  return token;
}

}  // namespace

void CameraLogTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("vantrel_camera_") + RunToken() + "_" + info->test_suite_name() + "_" +
                     info->name();
  for (char& c : name) {
    // Parameterized tests have '/' in their names, which would otherwise read as a folder:
    // "Schemes/AnswerRelayTest" becomes "Schemes_AnswerRelayTest". The cast matters because
    // isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  logPath_ = (std::filesystem::temp_directory_path() / (name + ".log")).string();
  DiagLog::Init(true, logPath_);
}

void CameraLogTest::TearDown() {
  if (!HasFailure()) {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
  }
}

std::vector<std::string> CameraLogTest::Messages(const std::string& tag) const {
  std::vector<std::string> found;
  std::ifstream file(logPath_, std::ios::binary);
  const std::string marker = " [" + tag + "] ";
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "HH:MM:SS.mmm [tag] message"
    if (line.compare(12, marker.size(), marker) == 0) found.push_back(line.substr(12 + marker.size()));
  }
  return found;
}

std::vector<std::string> CameraLogTest::MessagesStarting(const std::string& tag,
                                                         const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& message : Messages(tag)) {
    if (message.rfind(prefix, 0) == 0) found.push_back(message);
  }
  return found;
}

bool CameraLogTest::WaitForBridgeAnswer(const std::string& path, std::chrono::milliseconds timeout) const {
  // The closing comma demands the whole path: "/ctrl/get?k=w" does not match a line for
  // "/ctrl/get?k=wb".
  const std::string field = "path=" + path + ",";
  return test_support::WaitUntil(
      [&] {
        for (const std::string& line : Messages("COM_TO_UI")) {
          if (line.find(field) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

CameraControl::PollClock FakePollClock::Clock() {
  CameraControl::PollClock clock;
  // Both functions capture this, so the FakePollClock must outlive whatever holds the returned
  // clock.
  clock.now = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  };
  clock.sleep = [this](std::chrono::milliseconds duration) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += duration;
      sleeps_.push_back(duration);
      hook = hook_;
    }
    // Called on a copy after the mutex is released, so a hook may itself call Sleeps or SetHook
    // without deadlock. It already sees the advanced time.
    if (hook) hook();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  return clock;
}

std::vector<std::chrono::milliseconds> FakePollClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void FakePollClock::SetHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

bool EnqueueMovesBehindBusyWorker(SerialCommandDispatcher& dispatcher, std::vector<std::string>& expected) {
  expected.clear();
  std::vector<std::string> paths(3, "/ctrl/get?k=iso");
  for (int n = 1; n <= 3; ++n) {
    paths.push_back("/ctrl/pt?action=pt&pan_speed=" + std::to_string(n) + "&tilt_speed=1");
  }
  for (const std::string& path : paths) {
    if (!dispatcher.EnqueueUiRequest(path, 1000, nullptr)) return false;
  }
  // Indexes 0 to 2 are the queries and 5 is the move with pan_speed=3; speeds 1 and 2 are
  // superseded while waiting.
  expected = {paths[0], paths[1], paths[2], paths[5]};
  return true;
}

std::string MissingPortName() {
  return (std::filesystem::temp_directory_path() / "vantrel_camera_no_such_port").string();
}

}  // namespace camera_test

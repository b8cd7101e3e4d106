// The poll thread: one property of a fixed rotation every 30 seconds, so that
// the panel's view stays current while nobody acts.

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "camera/camera_control.h"

CameraControl::PollClock CameraControl::SystemPollClock() {
  PollClock clock;
  clock.now = [] { return std::chrono::steady_clock::now(); };
  clock.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return clock;
}

void CameraControl::StartPolling() {
  std::lock_guard<std::mutex> lock(pollLifecycleMutex_);
  if (pollRunning_.load()) return;
  // A stop refused on the poll thread leaves its thread object behind. It
  // ends at its next look at the flag, so it is joined before the flag is
  // set again, or it would run on beside the new thread.
  if (pollThread_.joinable()) {
    if (pollThread_.get_id() == std::this_thread::get_id()) {
      pollThread_.detach();
    } else {
      pollThread_.join();
    }
  }
  pollRunning_.store(true);
  pollThread_ = std::thread(&CameraControl::PollLoop, this);
}

void CameraControl::StopPolling() {
  pollRunning_.store(false);
  // Checked before the lock: a caller that holds it may be joining this thread.
  if (pollThreadId_.load() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "CameraControl::StopPolling on the poll thread");
  }
  std::lock_guard<std::mutex> lock(pollLifecycleMutex_);
  if (pollThread_.joinable()) pollThread_.join();
}

bool CameraControl::QueryProperty(int32_t propertyId) {
  std::string path;
  if (!GetQueryPath(propertyId, path)) return false;
  std::string ignoredError;
  return SendRequest(path, kPollQueryTimeoutMs, &ignoredError, nullptr);
}

void CameraControl::PollLoop() {
  pollThreadId_.store(std::this_thread::get_id());
  size_t position = 0;
  auto nextDue = pollClock_.now();
  while (pollRunning_.load()) {
    if (!HasClient()) {
      // The due time stays: a query that fell due meanwhile goes out at the
      // first step with a client.
      pollClock_.sleep(std::chrono::milliseconds(kPollNoClientSleepMs));
      continue;
    }
    const auto now = pollClock_.now();
    if (now >= nextDue) {
      QueryProperty(kPollRotation[position]);
      position = (position + 1) % kPollRotation.size();
      nextDue = now + std::chrono::milliseconds(kPollQueryIntervalMs);
    }
    pollClock_.sleep(std::chrono::milliseconds(kPollStepMs));
  }
  // Thread ids are reused once a thread has ended.
  pollThreadId_.store(std::thread::id());
}

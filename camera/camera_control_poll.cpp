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
  return clock;  // no sleep: the loop's own pause, which a stop ends
}

void CameraControl::PollPause(std::chrono::milliseconds duration) {
  if (pollClock_.sleep) {
    pollClock_.sleep(duration);
    return;
  }
  // A stop must not wait out a 3 s step: a device switch and the service's
  // stop both stop polling on the way.
  poll_.Pause(duration);
}

void CameraControl::StartPolling() { poll_.Start([this] { PollLoop(); }); }

void CameraControl::StopPolling() {
  if (poll_.OnWorkerThread()) {
    poll_.RequestStop();
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "CameraControl::StopPolling on the poll thread");
  }
  poll_.Stop();
}

bool CameraControl::QueryProperty(int32_t propertyId) {
  std::string path;
  if (!GetQueryPath(propertyId, path)) return false;
  std::string ignoredError;
  return SendRequest(path, kPollQueryTimeoutMs, &ignoredError, nullptr);
}

void CameraControl::PollLoop() {
  size_t position = 0;
  auto nextDue = pollClock_.now();
  while (poll_.Running()) {
    if (!HasClient()) {
      // The due time stays: a query that fell due meanwhile goes out at the
      // first step with a client.
      PollPause(std::chrono::milliseconds(kPollNoClientSleepMs));
      continue;
    }
    const auto now = pollClock_.now();
    if (now >= nextDue) {
      QueryProperty(kPollRotation[position]);
      position = (position + 1) % kPollRotation.size();
      nextDue = now + std::chrono::milliseconds(kPollQueryIntervalMs);
    }
    PollPause(std::chrono::milliseconds(kPollStepMs));
  }
}

// The command dispatcher: the panel's camera requests, queued without
// waiting and sent one by one with spacing, pan/tilt de-duplication and
// retries while the camera link is down.

#include "camera/serial_command_dispatcher.h"

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/diag_log.h"
#include "core/text.h"

namespace {

void Log(const std::string& message) { DiagLog::Write(SerialCommandDispatcher::kLogTag, message); }

std::string EnqueueError(int rc) { return "enqueue failed, rc=" + std::to_string(rc); }

}  // namespace

SerialCommandDispatcher::SerialCommandDispatcher(CameraControl* camera, int32_t queueCapacity,
                                                 int32_t intervalMs)
    : camera_(camera), queue_(queueCapacity), intervalMs_(intervalMs) {}

SerialCommandDispatcher::~SerialCommandDispatcher() {
  try {
    Stop();
  } catch (const std::system_error&) {
    // Only a stop from the worker itself is refused; the worker never
    // destroys the dispatcher it runs in. A worker left behind by such a
    // refusal is joined by worker_'s own destructor.
  }
}

bool SerialCommandDispatcher::IsPtzMovePath(const std::string& path) {
  const std::string lower = ToLower(path);
  return Contains(lower, "/ctrl/pt") && Contains(lower, "action=pt") && Contains(lower, "pan_speed=") &&
         Contains(lower, "tilt_speed=");
}

int32_t SerialCommandDispatcher::SendSpacingMs(const std::string& path) {
  const std::string lower = ToLower(path);
  if (Contains(lower, "/ctrl/pt") || Contains(lower, "sht_operation") || Contains(lower, "shutter_time") ||
      Contains(lower, "shutter_angle")) {
    return 100;
  }
  return 50;
}

bool SerialCommandDispatcher::Start() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (worker_.Running()) return true;
  // A worker left by a stop refused on itself is joined by worker_.Start.
  camera_->SetSerialResponseCallback(
      [relay = relay_](const CameraControl::SerialResponse& response) { relay->Deliver(response); });
  worker_.Start([this] { WorkerLoop(); });
  Log("evt=start interval_ms=" + std::to_string(intervalMs_));
  return true;
}

void SerialCommandDispatcher::Stop() {
  // Checked before the lock: a caller that holds it may be joining this thread.
  if (worker_.OnWorkerThread()) {
    // Stopping already (a stop elsewhere joins this worker): nothing to refuse.
    if (!worker_.RequestStop()) return;
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "SerialCommandDispatcher::Stop on the worker thread");
  }
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (!worker_.Running()) return;
  worker_.Stop();
  camera_->SetSerialResponseCallback(CameraControl::SerialResponseCallback());
  Log("evt=stop");
}

void SerialCommandDispatcher::PushStopRequest() {
  DispatchRequest stop;
  stop.source = RequestSource::Stop;
  // A full queue refuses it; the worker then ends after the request in hand.
  queue_.Push(stop, 0);
}

void SerialCommandDispatcher::SetRawResponseCallback(RawResponseCallback callback) {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->callback = std::move(callback);
}

void SerialCommandDispatcher::OnSerialResponse(const CameraControl::SerialResponse& response) {
  relay_->Deliver(response);
}

void SerialCommandDispatcher::ResponseRelay::Deliver(const CameraControl::SerialResponse& response) {
  RawResponseCallback copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    copy = callback;
  }
  if (copy) copy(response);
}

bool SerialCommandDispatcher::EnqueueUiRequest(const std::string& path, int32_t timeoutMs,
                                               CompletionCallback onDone, std::string* error) {
  DispatchRequest request;
  request.id = nextId_.fetch_add(1);
  request.source = RequestSource::Ui;
  request.path = path;
  request.timeoutMs = timeoutMs;
  request.onDone = std::move(onDone);
  if (IsPtzMovePath(path)) return EnqueueDedupPtzMove(request, error);

  const int rc = queue_.Push(request, 0);
  if (rc == BoundedQueue<DispatchRequest>::kOk) {
    if (error) error->clear();
    return true;
  }
  if (error) *error = EnqueueError(rc);
  Log("evt=enqueue_failed source=ui path=" + path + " rc=" + std::to_string(rc));
  return false;
}

bool SerialCommandDispatcher::EnqueueDedupPtzMove(const DispatchRequest& request, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // A move still pending is superseded without a callback.
    pendingPtzMove_ = request;
    if (markerQueued_) {
      if (error) error->clear();
      return true;
    }
    markerQueued_ = true;
  }
  // Pushed outside pendingMutex_: the two locks are never held together.
  DispatchRequest marker;
  marker.id = nextId_.fetch_add(1);
  marker.source = RequestSource::Ui;
  marker.path = kDedupMarkerPath;
  marker.timeoutMs = 500;
  const int rc = queue_.Push(marker, 0);
  if (rc != BoundedQueue<DispatchRequest>::kOk) {
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      markerQueued_ = false;
    }
    if (error) *error = EnqueueError(rc);
    Log("evt=enqueue_failed source=ui path=dedup_ptz_marker rc=" + std::to_string(rc));
    return false;
  }
  if (error) error->clear();
  return true;
}

bool SerialCommandDispatcher::TakePendingPtzMove(DispatchRequest& request) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  if (!markerQueued_) return false;
  request = std::move(pendingPtzMove_);
  pendingPtzMove_ = DispatchRequest();
  markerQueued_ = false;
  return true;
}

void SerialCommandDispatcher::WorkerLoop() {
  using Clock = std::chrono::steady_clock;
  auto nextSendAt = Clock::now();
  while (worker_.Running()) {
    DispatchRequest request;
    // An idle worker waits without a time limit, so that the idle service
    // costs no wake-ups: Stop's request wakes it, and when that request finds
    // the queue full the worker is busy and looks at the flag after each one.
    if (queue_.Pop(request, -1, true) != BoundedQueue<DispatchRequest>::kOk) continue;
    // A stop request ends the worker only while the flag is clear: one that
    // a stop left behind (its worker was busy and ended without taking it)
    // must not end the worker of a later start.
    if (request.source == RequestSource::Stop) continue;
    if (request.path == kDedupMarkerPath && !TakePendingPtzMove(request)) continue;

    const auto now = Clock::now();
    if (now < nextSendAt) std::this_thread::sleep_for(nextSendAt - now);
    nextSendAt = Clock::now() + std::chrono::milliseconds(SendSpacingMs(request.path));
    SendWithRetries(request);
  }
}

void SerialCommandDispatcher::SendWithRetries(const DispatchRequest& request) {
  int32_t status = 0;
  std::string error;
  int retries = 0;
  while (true) {
    if (camera_->SendRequest(request.path, request.timeoutMs, &error, &status)) return;
    if (!worker_.Running() || status != 203 || retries >= kMaxRetries) break;
    ++retries;
    Log(" evt=send_retry_203 id=" + std::to_string(request.id) + " source=ui attempt=" +
        std::to_string(retries) + " backoff_ms=" + std::to_string(kRetryBackoffMs) +
        " path=" + request.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryBackoffMs));
  }

  DispatchResult result;
  result.id = request.id;
  result.path = request.path;
  result.code = status > 0 ? status : 500;
  result.ok = false;
  result.error = error.empty() ? "Send failed" : error;
  result.latencyMs = 0;
  Log(" evt=send_failed id=" + std::to_string(request.id) + " source=ui code=" +
      std::to_string(result.code) + " err=" + result.error);
  if (!request.onDone) return;
  try {
    request.onDone(result);
  } catch (...) {
    // The requester's own failure; nothing may end the worker, and the
    // request has been reported.
  }
}

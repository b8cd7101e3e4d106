#pragma once
// Carries the panel's camera requests to the camera controller: a bounded
// queue with one worker thread, de-duplication of pan/tilt moves, a minimum
// spacing between sends, and retries while the camera link is down. It also
// passes every camera answer on to its raw-response callback.
//
// Threads: the web server's handler thread enqueues; the worker sends and runs
// completion callbacks; the main or shutdown thread starts and stops; the
// bridge's reader thread delivers answers (OnSerialResponse).
//
// The whole order across the layers: README.md, "Lock order".
// Locks: queue_ has its own. pendingMutex_ guards markerQueued_ and
// pendingPtzMove_ and is never held while the queue's lock is taken, so the
// two have no order. The raw-response callback has a lock of its own, taken
// alone and never held while the callback runs. lifecycleMutex_ is held
// across Start and Stop, so that a second Stop from another thread returns
// only when the worker is gone; it is taken before the worker's own lock and
// the camera controller's locks. nextId_ is atomic.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera/camera_control.h"
#include "core/bounded_queue.h"
#include "core/stoppable_worker.h"

class SerialCommandDispatcher {
 public:
  enum class RequestSource : int32_t { Ui = 0, Stop = 2 };

  // The outcome of a request that failed for good.
  struct DispatchResult {
    uint64_t id = 0;
    std::string path;
    int32_t code = 0;
    bool ok = false;
    std::string body;
    std::string error;
    int64_t latencyMs = 0;
  };

  using CompletionCallback = std::function<void(const DispatchResult&)>;
  using RawResponseCallback = std::function<void(const CameraControl::SerialResponse&)>;

  struct DispatchRequest {
    uint64_t id = 0;
    RequestSource source = RequestSource::Ui;
    std::string path;
    int32_t timeoutMs = 500;
    CompletionCallback onDone;
  };

  static constexpr const char* kDedupMarkerPath = "__dedup_ptz_move_marker__";
  static constexpr const char* kLogTag = "SerialDispatcher";
  static constexpr int kMaxRetries = 5;
  static constexpr int kRetryBackoffMs = 50;

  // camera must outlive the dispatcher. Starts nothing.
  SerialCommandDispatcher(CameraControl* camera, int32_t queueCapacity, int32_t intervalMs);
  ~SerialCommandDispatcher();  // Stop()
  SerialCommandDispatcher(const SerialCommandDispatcher&) = delete;
  SerialCommandDispatcher& operator=(const SerialCommandDispatcher&) = delete;

  // Starts the worker and becomes the camera's response callback; true.
  bool Start();
  // Wakes and joins the worker, then sets the camera's response callback
  // empty. Does nothing when stopped or stopping. On the worker thread of a
  // running dispatcher it throws
  // std::system_error (resource_deadlock_would_occur) instead of joining.
  void Stop();
  void SetRawResponseCallback(RawResponseCallback callback);

  // Queues a request without waiting. A pan/tilt move replaces the pending
  // one and only the newest is sent. False with "enqueue failed, rc=<code>"
  // in the error output (may be null) when the queue is full. onDone (may be
  // empty) runs on the worker only when the request fails for good; what it
  // throws is dropped.
  bool EnqueueUiRequest(const std::string& path, int32_t timeoutMs, CompletionCallback onDone,
                        std::string* error = nullptr);

  // Hands a camera answer to the raw-response callback (reader thread).
  void OnSerialResponse(const CameraControl::SerialResponse& response);

  // Contains "/ctrl/pt", "action=pt", "pan_speed=" and "tilt_speed=" (ASCII
  // case ignored).
  static bool IsPtzMovePath(const std::string& path);
  // Minimum time from this request's first send to the next one's: 100 ms
  // for pan/tilt and shutter paths, 50 ms otherwise.
  static int32_t SendSpacingMs(const std::string& path);

 private:
  // The raw-response callback and its lock live apart from the dispatcher, so
  // that an answer still travelling on the reader thread while the dispatcher
  // stops or goes away never touches a destroyed object.
  struct ResponseRelay {
    std::mutex mutex;
    RawResponseCallback callback;  // guarded by mutex
    void Deliver(const CameraControl::SerialResponse& response);
  };

  bool EnqueueDedupPtzMove(const DispatchRequest& request, std::string* error);
  bool TakePendingPtzMove(DispatchRequest& request);
  void WorkerLoop();
  void PushStopRequest();
  void SendWithRetries(const DispatchRequest& request);

  CameraControl* camera_;
  BoundedQueue<DispatchRequest> queue_;
  const int32_t intervalMs_;
  std::mutex lifecycleMutex_;
  std::atomic<uint64_t> nextId_{1};
  std::shared_ptr<ResponseRelay> relay_ = std::make_shared<ResponseRelay>();
  std::mutex pendingMutex_;
  bool markerQueued_ = false;         // guarded by pendingMutex_
  DispatchRequest pendingPtzMove_;    // guarded by pendingMutex_
  // Last: the worker uses the members above until it is joined. Its wake
  // pushes a stop request, as the worker waits in the queue.
  StoppableWorker worker_{[this] { PushStopRequest(); }};
};

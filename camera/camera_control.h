#pragma once
// The one object through which the service reaches the active camera: the
// camera link's settings, the SerialHttpClient that carries them, GET requests
// for the dispatcher's worker and the poll thread, the response callback, the
// property names and query paths, the poll thread, and the pan/tilt speeds.
//
// Threads: the main thread (start-up, stop), the web server's handler thread
// (device switch, pan/tilt speed, capability and velocity calls), hot-plug
// refresh threads (Initialize after a port change), the shutdown thread, the
// dispatcher's worker and the poll thread (SendRequest), and the bridge's
// reader thread (the response forwarder).
//
// Locks, in this order:
//   clientMutex_ (shared_mutex): client_ and the settings. Senders and
//     SetSerialResponseCallback hold it shared; Initialize, the release of
//     the client and the setters hold it exclusively.
//   callbackMutex_: responseCallback_; never held while a callback runs.
// StopPolling runs before clientMutex_ is taken: the poll thread may be
// waiting for it inside a send. The forwarder on the reader thread takes
// neither lock; for an https endpoint it runs with the bridge's TLS lock held,
// so nothing behind it may send a camera request or wait for these locks.
// The poll worker's own lifecycle lock guards its thread; StartPolling and
// StopPolling take it alone, before any other lock.
// ptzSpeed_ is used by the web server's handler thread alone.
// The whole order across the layers: README.md, "Lock order".

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "camera/hresult.h"
#include "core/stoppable_worker.h"

class SerialHttpClient;

// Writes "[Perf] <name> took <ms> ms" to standard output when it goes out of
// scope, timed on the steady clock.
class PerfTimer {
 public:
  explicit PerfTimer(std::string name);
  ~PerfTimer();
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

class CameraControl {
 public:
  struct SerialResponse {
    int32_t code = 0;
    std::string path;
    std::string contentType;
    std::string body;
    bool ok = false;
    std::string error;
  };

  struct PropertyCapabilities {
    bool supported = false;
    bool continuous = false;
  };

  using SerialResponseCallback = std::function<void(const SerialResponse&)>;

  // The poll thread's clock and sleep. Production: the steady clock and a
  // pause that StopPolling ends at once (sleep left empty). Tests pass their
  // own to run the schedule without waiting.
  struct PollClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  static PollClock SystemPollClock();

  // Property ids the poll thread walks, one every kPollQueryIntervalMs.
  static constexpr std::array<int32_t, 15> kPollRotation = {6, 5, 4, 10, 11, 12, 13, 14,
                                                            15, 8, 16, 21, 20, 22, 23};
  static constexpr int32_t kPollQueryIntervalMs = 30000;
  static constexpr int32_t kPollStepMs = 3000;
  static constexpr int32_t kPollNoClientSleepMs = 1000;
  static constexpr int32_t kPollQueryTimeoutMs = 1000;

  CameraControl();  // creates the client, starts nothing
  explicit CameraControl(PollClock pollClock);
  ~CameraControl();  // StopPolling, then Shutdown's steps
  CameraControl(const CameraControl&) = delete;
  CameraControl& operator=(const CameraControl&) = delete;

  // Settings for the next Initialize. Out-of-range values are ignored.
  void SetSerialPort(const std::string& portName);
  void SetBaudRate(int32_t baudRate);                // > 0
  void SetEndpointScheme(const std::string& scheme); // "https" -> 443, else 80; others "auto"
  void SetEndpointHost(const std::string& host);     // not empty
  void SetEndpointPort(int32_t port);                // 1 to 65535
  void SetTlsVerify(bool verify);

  // Applies the settings to the client (created when missing), starts it and
  // installs the response forwarder when a callback is set. Never waits for
  // the camera; always 0.
  int32_t Initialize();
  // Prints its timing line only; always 0.
  int32_t OpenCamera(int32_t deviceIndex);
  // StopPolling, then ReleaseSerialClient. Idempotent.
  void Shutdown();
  // Stops and deletes the client, when there is one.
  void ReleaseSerialClient();

  // GET path. True when the bridge took it (status 202, or 200 for an
  // accepted 0) with an empty error; false with status 500 and "No Serial
  // Client initialized" without a client, the bridge's 203 "Camera is
  // reconnecting" while the link is down, or its status and error text (else
  // "Send failed"). Either output may be null. Never waits for the answer.
  bool SendRequest(const std::string& path, int32_t timeoutMs, std::string* error = nullptr,
                   int32_t* status = nullptr);

  // Receiver of every camera answer, on the bridge's reader thread; it must
  // not send a camera request nor call into this controller. An empty
  // callback drops answers from now on.
  void SetSerialResponseCallback(SerialResponseCallback callback);

  // Speed <= 0 removes the id's entry. Handler thread only.
  void SetPtzSpeed(int32_t propertyId, int32_t speed);
  // Unsupported here: always {false, false}.
  PropertyCapabilities GetPropertyCapabilities(int32_t propertyId) const;
  // Unsupported here: always E_NOTIMPL; nothing is sent.
  HRESULT SetContinuousVelocity(int32_t propertyId, int32_t velocity);

  // Id of a property name (ASCII case ignored), or -1. Any thread.
  static int32_t PropertyIdFromName(const std::string& name);
  // The query path of an id; false (path untouched) for an id without one.
  static bool GetQueryPath(int32_t propertyId, std::string& path);

  // Starts the poll thread unless it runs.
  void StartPolling();
  // Ends the poll thread and waits for it (up to one step). On the poll
  // thread itself it throws std::system_error (resource_deadlock_would_occur)
  // instead of waiting for itself.
  void StopPolling();
  // Sends the id's query path (timeout 1000 ms); false without a path.
  bool QueryProperty(int32_t propertyId);

 private:
  friend class CameraControlTestPeer;  // white-box tests of the settings and the client

  void PollLoop();
  void PollPause(std::chrono::milliseconds duration);
  bool HasClient() const;
  void InstallForwarder();  // caller holds clientMutex_ and callbackMutex_

  std::unique_ptr<SerialHttpClient> client_;  // guarded by clientMutex_
  std::string serialPort_;                    // settings: guarded by clientMutex_
  int32_t baudRate_ = 115200;
  SerialResponseCallback responseCallback_;  // guarded by callbackMutex_
  std::string scheme_ = "http";
  std::string host_ = "127.0.0.1";
  int32_t targetPort_ = 80;
  bool tlsVerifyPeer_ = true;
  PollClock pollClock_;
  mutable std::shared_mutex clientMutex_;
  std::mutex callbackMutex_;
  std::map<int32_t, int32_t> ptzSpeed_{{6, 50}, {7, 50}};
  // Last: the poll thread uses the members above until it is joined.
  StoppableWorker poll_;
};

#pragma once
// The camera link: HTTP/1.1, plain or inside TLS, carried over the data
// channel of the framed protocol on the camera's serial port. The client owns
// the port, the reader thread and the link's lifecycle (open, handshake,
// reconnects, scheme detection) and wires two parts together: the answer
// path (ResponseAssembler) and TLS over the channel (TlsChannel).
//
// Threads:
// - Start/Stop/SetEndpoint/SetTimings: the thread that drives the camera
//   controller, never two of them at once for one client. Stop and the
//   destructor must not run on the reader thread (a response callback).
// - SendRequest: the senders (dispatcher worker, camera poll thread); one
//   whole request at a time under sendMutex_.
// - The reader thread: port open and reconnect, handshake, pings, frame
//   reassembly, TLS decryption, answer parsing and the response callback.
//
// Lock order, outermost first; a thread takes a lock only while it holds
// nothing but locks above it:
//   1. lifecycleMutex_: Stop, for its whole run; the reader worker's own
//      lifecycle lock is taken inside it (the join) and alone by Start.
//   2. sendMutex_: one whole request, or the probe's entry and frames.
//   3. the TLS lock (TlsChannel): a sender's handshake and write; the
//      reader's pump, which runs the answer path and the response callbacks
//      under it for an https endpoint, so a callback must never send.
//   4. leaves, never held together: the path-queue lock and the probe lock
//      (ResponseAssembler), the raw TLS input lock (TlsChannel), the port
//      lock (SerialPort's writes), configMutex_, the reader worker's pause
//      lock.
//   The diagnostic log's lock is taken under any of them and holds no other.
// The whole order across the layers: README.md, "Lock order".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/byte_buffer.h"
#include "bridge/camera_link_types.h"
#include "bridge/http_message.h"
#include "bridge/link_frame.h"
#include "bridge/response_assembler.h"
#include "bridge/serial_port.h"
#include "bridge/tls_channel.h"
#include "core/stoppable_worker.h"

class SerialHttpClient {
 public:
  using Scheme = CameraScheme;
  using EndpointConfig = CameraEndpoint;
  using HttpResponse = CameraHttpResponse;
  using PendingRequest = PendingCameraRequest;
  using ResponseHint = AnswerHint;
  using ResponseCallback = ResponseAssembler::ResponseCallback;

  // The link's waits and counts; the defaults are the service's values.
  // Tests shorten them. Every value is in milliseconds unless named a count.
  struct Timings {
    int32_t openRetryDelayMs = 2000;         // after a failed port open
    int32_t portSettleMs = 100;              // after the open, before the new-channel message
    int32_t linkUpWaitMs = 1000;             // the handshake's wait for channel up
    int32_t linkUpReadSliceMs = 50;          // each read of that wait
    int32_t handshakeRetryPauseMs = 200;     // after the close-channel of a timed-out handshake
    int32_t handshakeRetrySpacingMs = 1000;  // between the reader loop's handshake retries
    int32_t closeChannelPauseMs = 100;       // between close-channel and port close
    int32_t readTimeoutMs = 5000;            // each read of the reader loop
    // A count: read periods with a request waiting and no data-channel
    // payload (nor a ping, while no frame was misread) before the link is
    // taken as lost and reconnected.
    int32_t silentReadsBeforeReconnect = 5;
    int32_t reconnectWindowMs = 10000;       // spacing of honoured reconnects (causes 2 and others)
    int32_t probeTimeoutMs = 500;            // the security probe's wait for its answer
    int32_t tlsHandshakeReadMs = 2000;       // each read of a TLS handshake
  };

  static constexpr const char* kProbePath = ResponseAssembler::kProbePath;
  static constexpr int32_t kReconnectCauseTlsChanged = 1;
  static constexpr int32_t kReconnectCauseRequestWhenLinkDown = 2;
  static constexpr int32_t kReconnectCauseBufferOverflow = 3;
  // Bounds on what the camera can make the service hold.
  static constexpr size_t kMaxPlaintextBytes = ResponseAssembler::kMaxPlaintextBytes;
  static constexpr size_t kMaxRawTlsBytes = TlsChannel::kMaxRawInputBytes;

  SerialHttpClient();
  // Stop(). Must not run on the client's own reader thread (a response
  // callback): the process is ended there, as the thread cannot join itself.
  ~SerialHttpClient();
  SerialHttpClient(const SerialHttpClient&) = delete;
  SerialHttpClient& operator=(const SerialHttpClient&) = delete;

  bool Start(const std::string& portName, int32_t baudRate);
  // Throws std::system_error (resource_deadlock_would_occur) when called on
  // the reader thread, after the link has been closed.
  void Stop();

  // Never waits for the camera: 202 when handed to the link, 203 while the
  // link is down, 0 with an error text for a local failure. timeoutMs is not
  // used: nothing of a send waits for the camera's answer.
  HttpResponse SendRequest(const std::string& method, const std::string& path,
                           const std::string& body, int32_t timeoutMs);
  void SetResponseCallback(ResponseCallback callback);

  void SetEndpoint(const EndpointConfig& endpoint);
  EndpointConfig GetEndpoint() const;
  // Takes effect at the next Start; values below 1 are raised to 1.
  void SetTimings(const Timings& timings);
  Timings GetTimings() const;

  // From any thread; the reader thread performs it.
  void RequestReconnect(int32_t cause);
  bool IsLinkUp() const { return linkUp_.load(); }
  bool IsRunning() const { return reader_.Running(); }
  bool IsEndpointAutoDetected() const { return endpointAutoDetected_.load(); }

  static void LogBridgeEvent(const std::string& event, const std::string& fields);

 private:
  friend class SerialHttpClientTestPeer;  // white-box tests (tests/support)

  // Receive path (reader thread).
  void OnSerialBytes(const uint8_t* data, size_t size);
  void HandleFrame(const LinkFrame& frame);
  bool SendNewChannel();
  // A buffer of the data channel was dropped: the event, then data frames are
  // ignored until the reconnect (always honoured) opens a new channel.
  void DropStream(const char* event, const std::string& fields);

  // Reader thread and link lifecycle.
  void ReaderThread();
  // Sleeps up to ms; ends at once when Stop clears the running flag.
  void PauseReader(int ms);
  void ProcessPendingReconnect();
  void PerformReconnect();
  bool OpenPortAndHandshake(std::vector<uint8_t>& readBuffer);
  bool WaitLinkUp(std::vector<uint8_t>& readBuffer, int32_t timeoutMs);
  void RetryHandshakeIfDue();
  // After each read: a request waits and the data channel has carried nothing
  // (nor, on a link with no misread frame, a ping) for
  // silentReadsBeforeReconnect read periods, so its answer will not come.
  void ReconnectIfAnswerOverdue();
  void ClearReceiveBuffers();
  // The close-channel message (its write result is not needed: the port is
  // closed next or the handshake goes on either way).
  void WriteCloseChannel();
  // Close-channel message, its pause, port closed: the end of a channel.
  void CloseChannelAndPort();

  // Sending.
  bool SendProtocolBytes(const uint8_t* data, size_t size);

  // Endpoint and scheme detection (reader thread).
  bool DetectEndpointScheme(std::vector<uint8_t>& readBuffer);
  bool SendSecurityProbe(std::vector<uint8_t>& readBuffer, int32_t timeoutMs, HttpResponse& reply,
                         bool& gotReply);
  bool RearmEndpointProbe(const std::string& reason);

  SerialPort serialPort_;
  std::atomic<bool> linkUp_{false};
  std::atomic<bool> reconnectPending_{false};
  std::atomic<int32_t> reconnectCause_{0};
  std::atomic<int64_t> lastReconnectMs_{0};
  const int32_t kChannelId = 1;
  mutable std::mutex configMutex_;
  EndpointConfig endpoint_;  // guarded by configMutex_
  Timings timings_;          // guarded by configMutex_; copied by Start
  // The copy of the reader thread, made by Start before the thread runs.
  Timings readerTimings_;
  std::atomic<int32_t> reconnectWindowMs_{10000};
  const size_t maxLinkBufferBytes_ = 0x100000;
  ByteBuffer linkBuffer_;      // reader thread only
  bool streamBroken_ = false;  // reader thread only: a buffer was dropped, no reconnect yet
  // Reader thread only: since when the data channel has carried no payload
  // while a request waited (a ping moves it on too, unless framesMisread_ or
  // streamBroken_).
  // Other control frames and bytes that do not form data frames leave it.
  std::chrono::steady_clock::time_point dataQuietSince_;
  // Reader thread only: since the last data payload (or the link buffer was
  // emptied) a frame was dropped as unknown or unreadable, a sign that the
  // frame boundaries are lost and that pings may be misread bytes.
  bool framesMisread_ = false;
  std::string portName_;
  int32_t baudRate_ = 115200;
  std::atomic<uint64_t> nextRequestId_{0};
  std::atomic<bool> endpointAutoDetected_{false};
  std::mutex lifecycleMutex_;
  std::mutex sendMutex_;
  ResponseAssembler answers_;
  TlsChannel tls_;
  // Last: the reader thread uses the members above until it is joined. Its
  // pauses (open retry, settle, handshake retry) end at Stop, so that Stop
  // never waits out a pause; a read ends as Stop closes the port, and none
  // begins once Stop has cleared the running flag (a port that the reader
  // opened after Stop looked is closed by Stop after the join).
  StoppableWorker reader_;
};

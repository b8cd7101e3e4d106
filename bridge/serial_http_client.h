#pragma once
// The camera link: HTTP/1.1, plain or inside TLS, carried over the data
// channel of the framed protocol on the camera's serial port.
//
// Threads:
// - Start/Stop/SetEndpoint: the thread that drives the camera controller,
//   never two of them at once for one client.
// - SendRequest: the senders (dispatcher worker, camera poll thread); one
//   whole request at a time under sendMutex_.
// - The reader thread: port open and reconnect, handshake, pings, frame
//   reassembly, TLS decryption, answer parsing and the response callback.
//
// Lock order: lifecycleMutex_ (Stop only), then sendMutex_, then the path-queue
// lock or tlsMutex_, then rawTlsMutex_. configMutex_ and probeMutex_ are
// taken alone and released before any other lock. For an https endpoint the
// response callback runs on the reader thread with tlsMutex_ held, so it must
// never send a camera request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bounded_queue.h"
#include "bridge/byte_buffer.h"
#include "bridge/link_frame.h"
#include "bridge/serial_port.h"
#include "bridge/tls_session.h"

class SerialHttpClient {
 public:
  enum class Scheme : int32_t { Auto = 0, Http = 1, Https = 2 };

  struct EndpointConfig {
    Scheme scheme = Scheme::Http;
    std::string host = "127.0.0.1";
    int32_t targetPort = 80;
    bool tlsVerifyPeer = true;
  };

  struct HttpResponse {
    std::string path;
    std::string contentType;
    int32_t status = 0;
    std::string body;
    bool ok = false;
    std::string error;
  };

  struct PendingRequest {
    uint64_t id = 0;
    std::string path;
  };

  enum class ResponseHint : int { None = 0, Image = 1, PtQuery = 2, CtrlGetByKey = 3, PresetGetInfo = 4 };

  using ResponseCallback = std::function<void(HttpResponse&&)>;

  static constexpr const char* kProbePath = "/ctrl/getbatch?catalog=security";
  static constexpr int32_t kReconnectCauseTlsChanged = 1;
  static constexpr int32_t kReconnectCauseRequestWhenLinkDown = 2;
  static constexpr int32_t kReconnectCauseBufferOverflow = 3;
  // Bounds on what the camera can make the service hold.
  static constexpr size_t kMaxPlaintextBytes = 64u << 20;
  static constexpr size_t kMaxRawTlsBytes = 16u << 20;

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

  // From any thread; the reader thread performs it.
  void RequestReconnect(int32_t cause);
  bool IsLinkUp() const { return linkUp_.load(); }
  bool IsRunning() const { return running_.load(); }
  bool IsEndpointAutoDetected() const { return endpointAutoDetected_.load(); }

  static void LogBridgeEvent(const std::string& event, const std::string& fields);

 private:
  friend class SerialHttpClientTestPeer;  // white-box tests of the receive path

  // Receive path (reader thread).
  void OnSerialBytes(const uint8_t* data, size_t size);
  void HandleFrame(const LinkFrame& frame);
  bool SendNewChannel();

  // Reader thread and link lifecycle.
  void ReaderThread();
  void ProcessPendingReconnect();
  void PerformReconnect(int32_t cause);
  bool OpenPortAndHandshake(std::vector<uint8_t>& readBuffer, int32_t retryDelayMs);
  bool WaitLinkUp(std::vector<uint8_t>& readBuffer, int32_t timeoutMs);
  void RetryHandshakeIfDue();
  void ClearPathQueue();
  void ClearReceiveBuffers();
  // A buffer past its bound was dropped: the event (" bytes=... max_bytes=...
  // action=clear_and_reconnect") and a reconnect under the overflow rules.
  void ReportBufferOverflow(const char* event, size_t bytes, size_t maxBytes);
  // A buffer of the data channel was dropped: the event, then data frames are
  // ignored until the reconnect (always honoured) opens a new channel.
  void DropStream(const char* event, const std::string& fields);

  // Sending.
  bool SendProtocolMessage(const std::vector<uint8_t>& bytes);
  bool SendProtocolBytes(const uint8_t* data, size_t size);

  // Answers (reader thread).
  // False when the plaintext buffer would pass kMaxPlaintextBytes: it is then
  // dropped and a reconnect asked for.
  bool AppendPlaintext(const uint8_t* data, size_t size);
  void ClearPlaintext();  // the buffer and its parse progress
  void ProcessPlaintext();
  bool TryParseResponse(HttpResponse& response);
  void EmitResponse(HttpResponse& response);
  struct MatchResult {
    ResponseHint hint = ResponseHint::None;
    const char* hintName = "none";
    bool fits = false;
    int dropped = 0;
  };
  MatchResult MatchQueuedPath(const HttpResponse& response, PendingRequest& entry, int& takeResult);

  // TLS.
  // Each handshake read waits its own 2000 ms; no request time-out shortens
  // the handshake or the write.
  bool SendHttpsMessageAsync(const EndpointConfig& endpoint, const std::string& requestText,
                             std::string& error);
  bool EnsureTlsSession(serialbridge::IByteStreamTransport* transport,
                        const EndpointConfig& endpoint, std::string& error);
  void PumpTlsInput();
  void ResetTls();  // caller holds tlsMutex_
  int SenderTlsRead(uint8_t* buffer, size_t capacity, int timeoutMs);
  int PumpTlsRead(uint8_t* buffer, size_t capacity);

  // Endpoint and scheme detection (reader thread).
  bool DetectEndpointScheme(std::vector<uint8_t>& readBuffer);
  bool SendSecurityProbe(std::vector<uint8_t>& readBuffer, int32_t timeoutMs, HttpResponse& reply,
                         bool& gotReply);
  bool RearmEndpointProbe(const std::string& reason);

  SerialPort serialPort_;
  std::atomic<bool> running_{false};
  std::thread readerThread_;
  std::atomic<bool> linkUp_{false};
  std::atomic<bool> reconnectPending_{false};
  std::atomic<int32_t> reconnectCause_{0};
  std::atomic<int64_t> lastReconnectMs_{0};
  const int32_t kChannelId = 1;
  mutable std::mutex configMutex_;
  EndpointConfig endpoint_;  // guarded by configMutex_
  const int32_t reconnectWindowMs_ = 10000;
  const size_t maxLinkBufferBytes_ = 0x100000;
  ByteBuffer plaintextBuffer_;  // reader thread only
  // Reader thread only: the front of plaintextBuffer_ known to hold no header
  // end, and the size a known-length answer needs, so that a large answer is
  // not parsed again for every frame. Reset whenever the buffer shrinks.
  size_t plaintextScanned_ = 0;
  size_t plaintextNeed_ = 0;
  std::shared_ptr<ResponseCallback> responseCallback_;  // atomic shared_ptr access only
  std::mutex tlsMutex_;
  std::unique_ptr<serialbridge::TlsSession> tlsSession_;  // guarded by tlsMutex_
  bool tlsEstablished_ = false;                           // guarded by tlsMutex_
  std::string tlsHost_;                                   // guarded by tlsMutex_
  bool tlsVerify_ = true;                                 // guarded by tlsMutex_
  // Set while a sender holds tlsMutex_ for a write (not a handshake): the
  // pump may then wait for the lock, as the write never needs the reader.
  std::atomic<bool> tlsWriting_{false};
  std::mutex rawTlsMutex_;
  std::condition_variable rawTlsCv_;
  ByteBuffer rawTlsInput_;  // guarded by rawTlsMutex_
  ByteBuffer linkBuffer_;   // reader thread only
  bool streamBroken_ = false;  // reader thread only: a buffer was dropped, no reconnect yet
  std::string portName_;
  int32_t baudRate_ = 115200;
  std::atomic<uint64_t> nextRequestId_{0};
  BoundedQueue<PendingRequest> pathQueue_{4096};
  std::atomic<bool> endpointAutoDetected_{false};
  std::mutex probeMutex_;
  bool probeWaiting_ = false;  // guarded by probeMutex_
  bool probeDone_ = false;     // guarded by probeMutex_
  HttpResponse probeReply_;    // guarded by probeMutex_
  std::mutex lifecycleMutex_;
  std::mutex sendMutex_;
};

// Free functions of the HTTP exchange (http_message.cpp).

enum class ParseOutcome { Incomplete, Complete, TooLarge };
// Parses one answer from the front of data. Complete: out is filled (its path
// untouched) and messageLength is the answer's length. Incomplete: more bytes
// are needed. TooLarge: a Content-Length above 4294967295; the bytes can never
// form an answer.
ParseOutcome ParseHttpResponse(const uint8_t* data, size_t size, SerialHttpClient::HttpResponse& out,
                               size_t& messageLength);
std::string BuildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body);
// False for a path that would change the request line: a byte below 0x21 or 0x7F.
bool IsValidRequestPath(const std::string& path);
SerialHttpClient::ResponseHint ClassifyResponseHint(const SerialHttpClient::HttpResponse& response,
                                                    std::string& key);
const char* ResponseHintName(SerialHttpClient::ResponseHint hint);
bool PathFitsHint(const std::string& path, SerialHttpClient::ResponseHint hint, const std::string& key);
bool ExtractJsonStringValue(const std::string& body, const std::string& keyName, std::string& value);
// Fails (false) also for a digit run above 4294967295; tooLarge then tells it apart.
bool ParseContentLength(const std::string& lowerHeaderBlock, uint64_t& length, bool* tooLarge = nullptr);
bool FindHeaderValue(const std::string& lowerHeaderBlock, const std::string& nameWithColon,
                     std::string& value);
std::string EscapeForLog(const std::string& bytes, size_t maxBytes);
std::string ToLower(const std::string& text);
std::string TrimWhitespace(const std::string& text);
bool ParseHttpsOnSetting(const std::string& body, bool& httpsOn);

#pragma once
// The receiving half of the HTTP exchange, without threads of its own: it
// collects the camera's plaintext stream, cuts complete answers from its
// front, pairs each with the path queue (dropping entries whose kind does not
// fit), hands the answer to a waiting security probe or else logs it and
// passes it to the response callback. Tests and fuzzers feed it bytes directly.
//
// Threads:
// - Append, ProcessPlaintext, ClearPlaintext: one thread at a time (the
//   bridge's reader thread); the plaintext buffer has no lock.
// - The path queue (Enqueue, TakeOldest, PeekOldest, ClearQueue): any thread;
//   BoundedQueue's own lock.
// - Probe state (ArmProbe, TakeProbeReply, DisarmProbe and the capture in
//   ProcessPlaintext): any thread, under probeMutex_, which is taken alone
//   (never while another lock of this class is requested) but may be taken
//   while a caller holds its own locks.
// - SetResponseCallback: any thread; the callback pointer is read and
//   replaced with atomic shared-pointer operations only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/byte_buffer.h"
#include "bridge/camera_link_types.h"
#include "bridge/http_message.h"
#include "core/bounded_queue.h"

class ResponseAssembler {
 public:
  using ResponseCallback = std::function<void(CameraHttpResponse&&)>;
  // A buffer was dropped for its bound: the event name and its fields. The
  // owner must not take further bytes of this stream.
  using DropHandler = std::function<void(const char* event, const std::string& fields)>;

  static constexpr const char* kProbePath = "/ctrl/getbatch?catalog=security";
  static constexpr size_t kMaxPlaintextBytes = 64u << 20;
  static constexpr int kPathQueueCapacity = 4096;

  explicit ResponseAssembler(DropHandler onDrop);
  ResponseAssembler(const ResponseAssembler&) = delete;
  ResponseAssembler& operator=(const ResponseAssembler&) = delete;

  // False when the buffer would pass kMaxPlaintextBytes: it is then emptied
  // and onDrop called ("plaintext_buffer_overflow").
  bool Append(const uint8_t* data, size_t size);
  // Delivers every complete answer at the front of the buffer, in order. A
  // Content-Length beyond 32 bits empties the buffer and calls onDrop
  // ("response_content_length_invalid").
  void ProcessPlaintext();
  void ClearPlaintext();
  size_t PlaintextSize() const { return plaintext_.size(); }

  // BoundedQueue codes: 0, -11 (full), -138 (empty).
  int Enqueue(const PendingCameraRequest& entry) { return pathQueue_.Push(entry, 0); }
  int TakeOldest(PendingCameraRequest& entry) { return pathQueue_.Pop(entry, 0, true); }
  int PeekOldest(PendingCameraRequest& entry) { return pathQueue_.Pop(entry, 0, false); }
  void ClearQueue() { pathQueue_.Clear(); }
  size_t QueueSize() const { return pathQueue_.Size(); }

  // The next answer that fits the probe (its path, the first entry taken, or
  // a body with the https_on setting) goes to the probe instead of the callback.
  void ArmProbe();
  // True once with the captured answer; the probe is disarmed then.
  bool TakeProbeReply(CameraHttpResponse& reply);
  void DisarmProbe();
  bool ProbeArmed();  // armed and not yet taken

  void SetResponseCallback(ResponseCallback callback);

 private:
  struct MatchResult {
    AnswerHint hint = AnswerHint::None;
    const char* hintName = "none";
    bool fits = false;
    int dropped = 0;
  };
  bool TryParseResponse(CameraHttpResponse& response);
  void EmitResponse(CameraHttpResponse& response);
  MatchResult MatchQueuedPath(const CameraHttpResponse& response, PendingCameraRequest& entry,
                              int& takeResult);
  // True when the probe took the answer.
  bool OfferToProbe(const CameraHttpResponse& response, bool firstWasProbe);

  const DropHandler onDrop_;
  ByteBuffer plaintext_;
  // How far the answer at the front of plaintext_ has been searched, so that
  // an answer arriving in many frames costs time linear in its size. Reset
  // whenever bytes leave the front.
  ResponseScan scan_;
  BoundedQueue<PendingCameraRequest> pathQueue_{kPathQueueCapacity};
  std::mutex probeMutex_;
  bool probeWaiting_ = false;     // guarded by probeMutex_
  bool probeDone_ = false;        // guarded by probeMutex_
  CameraHttpResponse probeReply_; // guarded by probeMutex_
  std::shared_ptr<ResponseCallback> callback_;  // atomic shared_ptr access only
};

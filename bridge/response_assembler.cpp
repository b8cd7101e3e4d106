// Answers cut from the plaintext stream, paired with the path queue, handed
// to the probe or the callback.

#include "bridge/response_assembler.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge_event_log.h"
#include "bridge/http_message.h"
#include "core/diag_log.h"

ResponseAssembler::ResponseAssembler(DropHandler onDrop) : onDrop_(std::move(onDrop)) {}

bool ResponseAssembler::Append(const uint8_t* data, size_t size) {
  const size_t total = plaintext_.size() + size;
  if (total > kMaxPlaintextBytes) {
    ClearPlaintext();
    onDrop_("plaintext_buffer_overflow", OverflowFields(total, kMaxPlaintextBytes));
    return false;
  }
  plaintext_.Append(data, size);
  return true;
}

void ResponseAssembler::ClearPlaintext() {
  plaintext_.Clear();
  scan_ = ResponseScan();
}

void ResponseAssembler::ProcessPlaintext() {
  CameraHttpResponse response;
  while (TryParseResponse(response)) {
    EmitResponse(response);
    response = CameraHttpResponse();
  }
}

bool ResponseAssembler::TryParseResponse(CameraHttpResponse& response) {
  size_t messageLength = 0;
  switch (ParseHttpResponse(plaintext_.data(), plaintext_.size(), response, messageLength, &scan_)) {
    case ParseOutcome::Complete:
      plaintext_.Consume(messageLength);
      scan_ = ResponseScan();
      return true;
    case ParseOutcome::TooLarge:
      // No answer can ever end there, and everything behind it is unreadable.
      ClearPlaintext();
      onDrop_("response_content_length_invalid", " action=clear_and_reconnect");
      return false;
    case ParseOutcome::Incomplete:
      break;
  }
  return false;
}

ResponseAssembler::MatchResult ResponseAssembler::MatchQueuedPath(const CameraHttpResponse& response,
                                                                  PendingCameraRequest& entry,
                                                                  int& takeResult) {
  MatchResult match;
  std::string key;
  match.hint = ClassifyResponseHint(response, key);
  match.hintName = ResponseHintName(match.hint);
  if (takeResult != 0 || match.hint == AnswerHint::None) return match;
  // Requests whose answers never came are dropped until one fits the answer.
  for (;;) {
    if (PathFitsHint(entry.path, match.hint, key)) {
      match.fits = true;
      return match;
    }
    ++match.dropped;
    takeResult = TakeOldest(entry);
    if (takeResult != 0) return match;
  }
}

bool ResponseAssembler::OfferToProbe(const CameraHttpResponse& response, bool firstWasProbe) {
  std::lock_guard<std::mutex> probeLock(probeMutex_);
  if (!probeWaiting_ || probeDone_) return false;
  // The https_on test reads the whole body; it only matters while the probe waits.
  bool httpsOn = false;
  if (response.path != kProbePath && !firstWasProbe &&
      !ParseHttpsOnSetting(response.body, httpsOn)) {
    return false;
  }
  probeReply_ = response;
  probeDone_ = true;
  return true;
}

void ResponseAssembler::EmitResponse(CameraHttpResponse& response) {
  PendingCameraRequest entry;
  int takeResult = TakeOldest(entry);
  const bool firstWasProbe = takeResult == 0 && entry.path == kProbePath;
  const MatchResult match = MatchQueuedPath(response, entry, takeResult);
  const bool held = takeResult == 0;
  if (held) {
    response.path = entry.path;
  } else {
    response.path.clear();
  }

  if (OfferToProbe(response, firstWasProbe)) {
    DiagLog::Write("SEC_COM_TO_PROBE", "id=" + std::to_string(held ? entry.id : 0) + " path=" +
                                           kProbePath + ", Consumed by internal probe");
    return;
  }

  std::string line;
  line.reserve(256);
  line.append("id=").append(held ? std::to_string(entry.id) : "-");
  line.append(" path=").append(response.path.empty() ? "-" : response.path);
  line.append(", EmitResponse:");
  line.append(" qmatch=").append(held ? "1" : "0");
  line.append(" hint=").append(match.hintName);
  line.append(" hint_match=").append(match.hint == AnswerHint::None ? "-" : (match.fits ? "1" : "0"));
  line.append(" hint_drop=").append(std::to_string(match.dropped));
  line.append(" code=").append(std::to_string(response.status));
  line.append(" ok=").append(response.ok ? "1" : "0");
  line.append(" body_bytes=").append(std::to_string(response.body.size()));
  line.append(" body_head32=").append(response.body, 0, 64);  // escaped by the log
  DiagLog::Write("COM_TO_UI", line);

  const std::shared_ptr<ResponseCallback> callback = std::atomic_load(&callback_);
  if (!callback || !*callback) return;
  try {
    (*callback)(std::move(response));
  } catch (const std::exception& error) {
    // The callback belongs to the upper layers; its failure must not end the
    // reader thread or hold back later answers.
    LogBridgeEvent("response_callback_failed", std::string("what=") + error.what());
  } catch (...) {
    LogBridgeEvent("response_callback_failed", "what=unknown");
  }
}

void ResponseAssembler::ArmProbe() {
  std::lock_guard<std::mutex> probeLock(probeMutex_);
  probeWaiting_ = true;
  probeDone_ = false;
  probeReply_ = CameraHttpResponse();
}

bool ResponseAssembler::TakeProbeReply(CameraHttpResponse& reply) {
  std::lock_guard<std::mutex> probeLock(probeMutex_);
  if (!probeDone_) return false;
  reply = probeReply_;
  probeWaiting_ = false;
  probeDone_ = false;
  return true;
}

void ResponseAssembler::DisarmProbe() {
  std::lock_guard<std::mutex> probeLock(probeMutex_);
  probeWaiting_ = false;
  probeDone_ = false;
}

bool ResponseAssembler::ProbeArmed() {
  std::lock_guard<std::mutex> probeLock(probeMutex_);
  return probeWaiting_ || probeDone_;
}

void ResponseAssembler::SetResponseCallback(ResponseCallback callback) {
  auto holder = std::make_shared<ResponseCallback>(std::move(callback));
  // An answer being delivered keeps the holder it loaded.
  std::atomic_store(&callback_, std::move(holder));
}

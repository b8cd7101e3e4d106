// The sending half of the HTTP exchange: one whole request at a time, its
// path-queue entry pushed before its first byte goes out.

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/serial_http_client.h"
#include "core/diag_log.h"

SerialHttpClient::HttpResponse SerialHttpClient::SendRequest(const std::string& method,
                                                             const std::string& path,
                                                             const std::string& body,
                                                             int32_t /*timeoutMs*/) {
  HttpResponse result;
  result.path = path;
  // A blank, CR or LF in the path would end the request line early and let
  // the rest pass as headers or as a second request; refused before anything
  // else so that it costs neither a queue entry nor a reconnect.
  if (!IsValidRequestPath(path)) {
    result.error = "Invalid request path";
    return result;
  }
  if (!linkUp_.load()) {
    RequestReconnect(kReconnectCauseRequestWhenLinkDown);
    result.status = 203;
    result.error = "Camera is reconnecting";
    return result;
  }

  EndpointConfig endpoint;
  int32_t handshakeReadMs = 0;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    endpoint = endpoint_;
    handshakeReadMs = timings_.tlsHandshakeReadMs;
  }
  const std::string requestText = BuildHttpRequest(method, path, endpoint.host, body);

  std::lock_guard<std::mutex> sendLock(sendMutex_);
  const uint64_t id = nextRequestId_.fetch_add(1);
  const std::string idText = std::to_string(id);
  const int pushResult = answers_.Enqueue(PendingRequest{id, path});
  if (pushResult != 0) {
    result.error = "Path queue full, rc=" + std::to_string(pushResult);
    LogBridgeEvent("request_path_enqueue_failed",
                   "id=" + idText + " path=" + path + " rc=" + std::to_string(pushResult));
    return result;
  }

  bool sent = false;
  const bool https = endpoint.scheme == Scheme::Https;
  if (https) {
    std::string tlsError;
    sent = tls_.Send(endpoint, requestText, handshakeReadMs, tlsError);
    if (!sent) {
      result.error = "TLS send failed: " + tlsError;
      LogBridgeEvent("https_send_failed", "id=" + idText + " path=" + path + " err=" + tlsError);
    }
  } else {
    sent = SendProtocolBytes(reinterpret_cast<const uint8_t*>(requestText.data()), requestText.size());
  }

  if (sent) {
    DiagLog::Write("CMD_TO_COM", "id=" + idText + " path=" + path +
                                     (https ? ", SendHttpsMessageAsync success"
                                            : ", SendProtocolMessage success"));
    result.status = 202;
    result.ok = true;
    return result;
  }

  // The queue gives entries out only at its front: with older requests still
  // waiting, the oldest is the one removed.
  PendingRequest popped;
  const int dequeueResult = answers_.TakeOldest(popped);
  if (dequeueResult == 0 && popped.id != id) {
    LogBridgeEvent("request_path_rollback_mismatch",
                   "expect_id=" + idText + " popped_id=" + std::to_string(popped.id));
  }
  if (result.error.empty()) result.error = "Send failed";
  LogBridgeEvent("request_send_failed_rollback",
                 "id=" + idText + " path=" + path + " dequeue_rc=" + std::to_string(dequeueResult));
  return result;
}

bool SerialHttpClient::SendProtocolBytes(const uint8_t* data, size_t size) {
  uint8_t frame[kLinkHeaderSize + kMaxDataPayloadOut];
  for (size_t offset = 0; offset < size; offset += kMaxDataPayloadOut) {
    const size_t piece = size - offset < kMaxDataPayloadOut ? size - offset : kMaxDataPayloadOut;
    WriteDataFrameHeader(frame, sizeof(frame), kChannelId, static_cast<uint16_t>(piece));
    std::memcpy(frame + kLinkHeaderSize, data + offset, piece);
    if (!serialPort_.Write(frame, static_cast<int>(kLinkHeaderSize + piece))) {
      LogBridgeEvent("serialPort_   Write failed", "");
      return false;
    }
  }
  return true;
}


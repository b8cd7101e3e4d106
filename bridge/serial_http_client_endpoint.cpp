// Endpoint settings and the detection of the camera's scheme (http or https)
// by a security probe that the reader thread sends and answers itself.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bridge/serial_http_client.h"
#include "core/diag_log.h"
#include "core/endpoint_defaults.h"

namespace {

constexpr int64_t kProbeReadSliceMs = 50;

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

void SerialHttpClient::SetEndpoint(const EndpointConfig& endpoint) {
  EndpointConfig stored = endpoint;
  if (stored.host.empty()) stored.host = "127.0.0.1";
  if (!IsTcpPort(stored.targetPort)) {
    stored.targetPort = DefaultPortForScheme(stored.scheme == Scheme::Https);
  }

  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    // The port is not part of a TLS session's identity.
    changed = stored.scheme != endpoint_.scheme || stored.host != endpoint_.host ||
              stored.tlsVerifyPeer != endpoint_.tlsVerifyPeer;
    endpoint_ = stored;
  }
  // The config lock is released first: it is never held together with tlsMutex_.
  // The camera's end of the channel still holds the old session and takes no
  // second ClientHello on it: the next handshake needs a fresh channel.
  if (changed && tls_.Reset()) RequestReconnect(kReconnectCauseTlsChanged);
  if (stored.scheme == Scheme::Auto) endpointAutoDetected_.store(false);
}

SerialHttpClient::EndpointConfig SerialHttpClient::GetEndpoint() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return endpoint_;
}

bool SerialHttpClient::DetectEndpointScheme(std::vector<uint8_t>& readBuffer) {
  const EndpointConfig current = GetEndpoint();
  if (current.scheme != Scheme::Auto || endpointAutoDetected_.load()) return true;

  HttpResponse reply;
  bool gotReply = false;
  const bool sent = SendSecurityProbe(readBuffer, readerTimings_.probeTimeoutMs, reply, gotReply);

  // Every doubt (no probe, no answer, a redirect) decides for https.
  bool https = true;
  if (sent && gotReply && reply.status != 307) {
    bool httpsOn = false;
    if (ParseHttpsOnSetting(reply.body, httpsOn)) {
      https = httpsOn;
    } else {
      https = reply.status < 200 || reply.status > 299;
    }
  }

  EndpointConfig decided = current;
  decided.scheme = https ? Scheme::Https : Scheme::Http;
  decided.targetPort = DefaultPortForScheme(https);
  SetEndpoint(decided);
  endpointAutoDetected_.store(true);

  const std::string fields = std::string("result=") + (https ? "https" : "http") +
                             " port=" + std::to_string(decided.targetPort);
  if (current.targetPort == decided.targetPort) {
    LogBridgeEvent("endpoint_detect", fields + " mode_changed=0");
    return true;
  }
  // The channel has to be opened again to the new port.
  RequestReconnect(kReconnectCauseTlsChanged);
  LogBridgeEvent("endpoint_detect", fields + " mode_changed=1");
  return false;
}

bool SerialHttpClient::SendSecurityProbe(std::vector<uint8_t>& readBuffer, int32_t timeoutMs,
                                         HttpResponse& reply, bool& gotReply) {
  reply = HttpResponse();
  gotReply = false;

  const EndpointConfig endpoint = GetEndpoint();
  const std::string text = BuildHttpRequest("GET", kProbePath, endpoint.host, "");

  uint64_t id = 0;
  {
    // sendMutex_ keeps the probe's entry and frames together against other
    // senders, but is not held while the answer is awaited.
    std::unique_lock<std::mutex> sendLock(sendMutex_);
    id = nextRequestId_.fetch_add(1);
    const int rc = answers_.Enqueue(PendingRequest{id, kProbePath});
    if (rc != BoundedQueue<PendingRequest>::kOk) {
      sendLock.unlock();
      LogBridgeEvent("security_probe_connect_enqueue_failed", "rc=" + std::to_string(rc));
      return false;
    }
    answers_.ArmProbe();
    if (!SendProtocolBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
      PendingRequest dropped;
      (void)answers_.TakeOldest(dropped);  // the probe's own entry: nothing older can wait here
      answers_.DisarmProbe();
      sendLock.unlock();
      LogBridgeEvent("security_probe_connect_send_failed", "");
      return false;
    }
  }
  DiagLog::Write("SEC_CMD_TO_COM", "id=" + std::to_string(id) + " path=" + kProbePath +
                                       ", SendProtocolMessage success");

  auto takeAnswer = [&] {
    gotReply = answers_.TakeProbeReply(reply);
    return gotReply;
  };

  // This is the reader thread: nobody else reads the port while it waits, so
  // it reads in short slices itself, answering pings and feeding the answer
  // through the ordinary receive path, where the capture takes it.
  if (readBuffer.empty()) readBuffer.resize(8192);
  const int64_t budgetMs = timeoutMs > 0 ? timeoutMs : readerTimings_.probeTimeoutMs;
  const auto start = std::chrono::steady_clock::now();
  if (reader_.Running()) {
    while (linkUp_.load()) {
      // Before the time test, so an answer of the last slice is still taken.
      if (takeAnswer()) return true;
      const int64_t remaining = budgetMs - ElapsedMs(start);
      if (remaining <= 0) break;
      const int n = serialPort_.Read(readBuffer.data(), static_cast<int>(readBuffer.size()),
                                     static_cast<int>(std::min(remaining, kProbeReadSliceMs)));
      if (n > 0) {
        OnSerialBytes(readBuffer.data(), static_cast<size_t>(n));
      } else if (n < 0) {
        break;
      }
      if (!reader_.Running()) break;
    }
  }
  // An answer may have come with the frames that ended the wait (a channel
  // down right behind it); it is an answer all the same and its entry is gone.
  if (takeAnswer()) return true;

  PendingRequest popped;
  if (answers_.TakeOldest(popped) == BoundedQueue<PendingRequest>::kOk && popped.id != id) {
    LogBridgeEvent("security_probe_connect_timeout_rollback_mismatch",
                   "expect_id=" + std::to_string(id) + " popped_id=" + std::to_string(popped.id));
  }
  answers_.DisarmProbe();
  return true;
}

bool SerialHttpClient::RearmEndpointProbe(const std::string& reason) {
  if (!endpointAutoDetected_.load()) return false;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    endpoint_.scheme = Scheme::Auto;
    endpoint_.targetPort = kHttpPort;
  }
  endpointAutoDetected_.store(false);
  LogBridgeEvent("endpoint_probe_rearmed", "reason=" + reason);
  return true;
}

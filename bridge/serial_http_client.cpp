// Lifecycle of the camera link: construction and the wiring of its parts,
// Start and Stop, timings, reconnect requests and the bridge's event line.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/bridge_event_log.h"
#include "bridge/serial_http_client.h"
#include "core/endpoint_defaults.h"

namespace {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* ReconnectCauseName(int32_t cause) {
  switch (cause) {
    case SerialHttpClient::kReconnectCauseTlsChanged:
      return "network_tls_changed";
    case SerialHttpClient::kReconnectCauseRequestWhenLinkDown:
      return "request_when_linkdown";
    case SerialHttpClient::kReconnectCauseBufferOverflow:
      return "incoming_buffer_overflow";
    default:
      return "unknown";
  }
}

}  // namespace

SerialHttpClient::SerialHttpClient()
    : answers_([this](const char* event, const std::string& fields) { DropStream(event, fields); }),
      tls_(TlsChannel::Hooks{
          [this](const uint8_t* data, size_t size) { return SendProtocolBytes(data, size); },
          [this] { return reader_.Running() && linkUp_.load(); },
          [this](const uint8_t* data, size_t size) { return answers_.Append(data, size); },
          [this] { answers_.ProcessPlaintext(); },
          [this] { RequestReconnect(kReconnectCauseTlsChanged); }}) {}

SerialHttpClient::~SerialHttpClient() {
  if (reader_.OnWorkerThread()) {
    // The thread cannot join itself, and a detached reader would go on using
    // the object being freed: a refused precondition, reported loudly.
    std::cerr << "[SerialBridge] SerialHttpClient destroyed on its own reader thread" << std::endl;
    std::abort();
  }
  Stop();
}

bool SerialHttpClient::Start(const std::string& portName, int32_t baudRate) {
  if (reader_.Running()) {
    if (portName == portName_ && baudRate == baudRate_) return true;
    Stop();
  }
  // A Stop refused on the reader thread leaves the thread object behind; the
  // thread ends on its own once it sees the running flag clear.
  reader_.Join();

  portName_ = portName;
  baudRate_ = baudRate;
  reconnectPending_.store(false);
  reconnectCause_.store(0);
  lastReconnectMs_.store(0);
  nextRequestId_.store(0);
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    if (endpoint_.scheme == Scheme::Auto) endpoint_.targetPort = kHttpPort;
    readerTimings_ = timings_;
    reconnectWindowMs_.store(timings_.reconnectWindowMs);
  }
  endpointAutoDetected_.store(false);
  answers_.ClearQueue();
  // Bytes left from the previous port would be read in front of the first
  // frames of this one and shift every frame boundary.
  ClearReceiveBuffers();
  LogBridgeEvent("client_start", "port=" + portName + " baud=" + std::to_string(baudRate));
  reader_.Start([this] { ReaderThread(); });
  return true;
}

void SerialHttpClient::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  // Ends the reader's pauses; its read ends as the port closes below.
  reader_.RequestStop();
  linkUp_.store(false);
  answers_.ClearQueue();
  tls_.Reset();
  LogBridgeEvent("client_stop_begin", "");

  // Also cancels a read that the reader thread is waiting in.
  if (serialPort_.IsOpen()) CloseChannelAndPort();

  if (!reader_.Join()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  // Until it ended, the reader may still have handled a channel-up (one
  // crossing the close, or the answer to a handshake retry it made after the
  // clear above): a stopped client has no link.
  linkUp_.store(false);
  // The reader thread may have reopened the port after the close above.
  if (serialPort_.IsOpen()) serialPort_.Close();
  LogBridgeEvent("client_stop_done", "");
}

void SerialHttpClient::SetTimings(const Timings& timings) {
  Timings stored = timings;
  for (int32_t* value :
       {&stored.openRetryDelayMs, &stored.portSettleMs, &stored.linkUpWaitMs,
        &stored.linkUpReadSliceMs, &stored.handshakeRetryPauseMs, &stored.handshakeRetrySpacingMs,
        &stored.closeChannelPauseMs, &stored.readTimeoutMs, &stored.silentReadsBeforeReconnect,
        &stored.reconnectWindowMs, &stored.probeTimeoutMs, &stored.tlsHandshakeReadMs}) {
    *value = std::max<int32_t>(*value, 1);
  }
  std::lock_guard<std::mutex> lock(configMutex_);
  timings_ = stored;
}

SerialHttpClient::Timings SerialHttpClient::GetTimings() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return timings_;
}

void SerialHttpClient::RequestReconnect(int32_t cause) {
  const int64_t now = SteadyNowMs();
  const int64_t last = lastReconnectMs_.load();
  const std::string name = ReconnectCauseName(cause);
  // A dropped buffer left the channel in the middle of a stream: only a new
  // channel can put it back at an answer's start, so the window never holds
  // that cause back.
  const bool always = cause == kReconnectCauseTlsChanged || cause == kReconnectCauseBufferOverflow;
  if (always || last <= 0 || now - last >= reconnectWindowMs_.load()) {
    // The reader thread tests the flag first, so it is stored last.
    lastReconnectMs_.store(now);
    reconnectCause_.store(cause);
    reconnectPending_.store(true);
    LogBridgeEvent("reconnect_requested", "reconnect_cause=" + name + " reconnect_suppressed=0");
    return;
  }
  LogBridgeEvent("reconnect_requested", "reconnect_cause=" + name +
                                            " reconnect_suppressed=1 since_last_ms=" +
                                            std::to_string(now - last));
}

void SerialHttpClient::LogBridgeEvent(const std::string& event, const std::string& fields) {
  ::LogBridgeEvent(event, fields);
}

void SerialHttpClient::SetResponseCallback(ResponseCallback callback) {
  answers_.SetResponseCallback(std::move(callback));
}

void SerialHttpClient::ClearReceiveBuffers() {
  streamBroken_ = false;
  framesMisread_ = false;
  linkBuffer_.Clear();
  answers_.ClearPlaintext();
  tls_.ClearInput();
}

void SerialHttpClient::DropStream(const char* event, const std::string& fields) {
  // Whatever follows on this channel continues the dropped stream: no answer
  // may be taken from it until the reconnect has opened a new channel.
  streamBroken_ = true;
  LogBridgeEvent(event, fields);
  RequestReconnect(kReconnectCauseBufferOverflow);
}

void SerialHttpClient::WriteCloseChannel() {
  uint8_t frame[16];
  const int length = BuildCloseChannelFrame(frame, sizeof(frame), kChannelId);
  (void)serialPort_.Write(frame, length);
}

void SerialHttpClient::CloseChannelAndPort() {
  WriteCloseChannel();
  std::this_thread::sleep_for(std::chrono::milliseconds(readerTimings_.closeChannelPauseMs));
  serialPort_.Close();
}

// Lifecycle of the camera link: construction, Start and Stop, reconnect
// requests and the bridge's event line.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/serial_http_client.h"
#include "core/diag_log.h"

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

SerialHttpClient::SerialHttpClient() = default;

SerialHttpClient::~SerialHttpClient() {
  if (readerThread_.joinable() && readerThread_.get_id() == std::this_thread::get_id()) {
    // The thread cannot join itself, and a detached reader would go on using
    // the object being freed: a refused precondition, reported loudly.
    std::cerr << "[SerialBridge] SerialHttpClient destroyed on its own reader thread" << std::endl;
    std::abort();
  }
  Stop();
}

bool SerialHttpClient::Start(const std::string& portName, int32_t baudRate) {
  if (running_.load()) {
    if (portName == portName_ && baudRate == baudRate_) return true;
    Stop();
  }
  // A Stop refused on the reader thread leaves the thread object behind; the
  // thread ends on its own once it sees the running flag clear.
  if (readerThread_.joinable() && readerThread_.get_id() != std::this_thread::get_id()) {
    readerThread_.join();
  }

  portName_ = portName;
  baudRate_ = baudRate;
  reconnectPending_.store(false);
  reconnectCause_.store(0);
  lastReconnectMs_.store(0);
  nextRequestId_.store(0);
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    if (endpoint_.scheme == Scheme::Auto) endpoint_.targetPort = 80;
  }
  endpointAutoDetected_.store(false);
  ClearPathQueue();
  // Bytes left from the previous port would be read in front of the first
  // frames of this one and shift every frame boundary.
  ClearReceiveBuffers();
  running_.store(true);
  LogBridgeEvent("client_start", "port=" + portName + " baud=" + std::to_string(baudRate));
  readerThread_ = std::thread(&SerialHttpClient::ReaderThread, this);
  return true;
}

void SerialHttpClient::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  running_.store(false);
  linkUp_.store(false);
  ClearPathQueue();
  {
    std::lock_guard<std::mutex> tlsLock(tlsMutex_);
    ResetTls();
  }
  {
    // Taken and released so that a sender between its flag test and its wait
    // cannot miss the wake-up below.
    std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
  }
  rawTlsCv_.notify_all();
  LogBridgeEvent("client_stop_begin", "");

  if (serialPort_.IsOpen()) {
    uint8_t frame[16];
    const int length = BuildCloseChannelFrame(frame, sizeof(frame), kChannelId);
    serialPort_.Write(frame, length);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Also cancels a read that the reader thread is waiting in.
    serialPort_.Close();
  }

  if (readerThread_.joinable()) {
    if (readerThread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    readerThread_.join();
  }
  // The reader thread may have reopened the port after the close above.
  if (serialPort_.IsOpen()) serialPort_.Close();
  LogBridgeEvent("client_stop_done", "");
}

void SerialHttpClient::RequestReconnect(int32_t cause) {
  const int64_t now = SteadyNowMs();
  const int64_t last = lastReconnectMs_.load();
  const std::string name = ReconnectCauseName(cause);
  // A dropped buffer left the channel in the middle of a stream: only a new
  // channel can put it back at an answer's start, so the window never holds
  // that cause back.
  const bool always = cause == kReconnectCauseTlsChanged || cause == kReconnectCauseBufferOverflow;
  if (always || last <= 0 || now - last >= reconnectWindowMs_) {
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
  std::string message;
  message.reserve(6 + event.size() + 1 + fields.size());
  message.append(" evt=").append(event);
  if (!fields.empty()) message.append(" ").append(fields);
  DiagLog::Write("SerialBridge", message);
}

void SerialHttpClient::ClearPathQueue() { pathQueue_.Clear(); }

void SerialHttpClient::ClearReceiveBuffers() {
  streamBroken_ = false;
  linkBuffer_.Clear();
  ClearPlaintext();
  {
    std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
    rawTlsInput_.Clear();
  }
  rawTlsCv_.notify_all();
}

void SerialHttpClient::ReportBufferOverflow(const char* event, size_t bytes, size_t maxBytes) {
  DropStream(event, " bytes=" + std::to_string(bytes) + " max_bytes=" + std::to_string(maxBytes) +
                        " action=clear_and_reconnect");
}

void SerialHttpClient::DropStream(const char* event, const std::string& fields) {
  // Whatever follows on this channel continues the dropped stream: no answer
  // may be taken from it until the reconnect has opened a new channel.
  streamBroken_ = true;
  LogBridgeEvent(event, fields);
  RequestReconnect(kReconnectCauseBufferOverflow);
}

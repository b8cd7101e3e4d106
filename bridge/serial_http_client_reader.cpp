// The reader thread: port open, channel handshake, the read loop, reconnects,
// and the receive path that cuts the port's bytes into link frames.

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_event_log.h"
#include "bridge/serial_http_client.h"

namespace {

// One thread owns the whole link: each pass of its loop honours a pending reconnect, makes sure
// the port is open, settles the scheme, retries a missing handshake and then does one read. Bytes
// read go through OnSerialBytes, which cuts them into frames, to HandleFrame, which answers
// control messages and passes data to TLS or straight to the answer path. The handshake wait uses
// that same path, so linkUp_ can change during a read there too. Recovery is a teardown:
// PerformReconnect leaves the port closed, and the next pass opens it again.
constexpr int kReadBufferBytes = 8192;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* Flag(bool value) { return value ? "1" : "0"; }

// Rethrows the exception in flight to learn its type, so call it only inside a catch handler; with
// none active, the bare throw ends the process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

void SerialHttpClient::ReaderThread() {
  std::vector<uint8_t> readBuffer(kReadBufferBytes, 0);
  LogBridgeEvent("reader_thread_start", "");
  dataQuietSince_ = std::chrono::steady_clock::now();
  while (reader_.Running()) {
    try {
      ProcessPendingReconnect();
      if (!OpenPortAndHandshake(readBuffer)) continue;
      if (linkUp_.load() && !DetectEndpointScheme(readBuffer)) continue;
      RetryHandshakeIfDue();
      // A Stop that came while the port was opening found it closed and
      // closed nothing: this read would run its whole time-out.
      if (!reader_.Running()) break;

      const int n = serialPort_.Read(readBuffer.data(), kReadBufferBytes, readerTimings_.readTimeoutMs);
      if (n < 0) {
        if (!reader_.Running()) break;
        std::cerr << "[SerialBridge] Read error. Closing port..." << std::endl;
        LogBridgeEvent("read_error_close_port",
                       std::string("had_auto_detected_scheme=") + Flag(endpointAutoDetected_.load()));
        PerformReconnect();
        RearmEndpointProbe("read_error");
        continue;
      }
      if (n > 0) OnSerialBytes(readBuffer.data(), static_cast<size_t>(n));
      ReconnectIfAnswerOverdue();
    } catch (...) {
      // Nothing may end the reader thread but Stop; a fresh link puts every
      // buffer back into a known state.
      LogBridgeEvent("reader_pass_failed", "what=" + CurrentExceptionText());
      try {
        PerformReconnect();
      } catch (...) {
        PauseReader(readerTimings_.openRetryDelayMs);
      }
    }
  }
  LogBridgeEvent("reader_thread_stop", "");
}

void SerialHttpClient::ReconnectIfAnswerOverdue() {
  // Time, not a count of empty reads: a link that has lost its frame
  // boundaries still brings bytes read as frames, but no answer will ever
  // come out of it. Pings move the time on only while no frame was misread.
  const auto now = std::chrono::steady_clock::now();
  PendingRequest waiting;
  if (answers_.PeekOldest(waiting) != 0) {
    dataQuietSince_ = now;
    return;
  }
  const std::chrono::milliseconds period(readerTimings_.readTimeoutMs);
  const auto periods = (now - dataQuietSince_) / period;
  if (periods < readerTimings_.silentReadsBeforeReconnect) return;
  LogBridgeEvent("read_timeout_reconnect", "count=" + std::to_string(periods) +
                                               " pending_id=" + std::to_string(waiting.id) +
                                               " pending_path=" + waiting.path + " had_auto_detected_scheme=" +
                                               Flag(endpointAutoDetected_.load()));
  PerformReconnect();
  RearmEndpointProbe("read_timeout_pending");
}

void SerialHttpClient::PauseReader(int ms) {
  reader_.Pause(std::chrono::milliseconds(ms));
}

// Taking the flag with exchange folds several requests into one reconnect, under the cause stored
// last. Only the link-down cause is dropped when the link is already back; the others need a new
// channel even on a working link.
void SerialHttpClient::ProcessPendingReconnect() {
  if (!reconnectPending_.exchange(false)) return;
  const int32_t cause = reconnectCause_.exchange(0);
  if (cause == kReconnectCauseRequestWhenLinkDown && linkUp_.load()) {
    LogBridgeEvent("reconnect_skipped",
                   "reconnect_cause=request_when_linkdown reconnect_suppressed=1 reason=link_restored");
    return;
  }
  PerformReconnect();
}

void SerialHttpClient::PerformReconnect() {
  linkUp_.store(false);
  dataQuietSince_ = std::chrono::steady_clock::now();
  tls_.Reset();
  ClearReceiveBuffers();
  answers_.ClearQueue();
  if (serialPort_.IsOpen()) CloseChannelAndPort();
}

bool SerialHttpClient::OpenPortAndHandshake(std::vector<uint8_t>& readBuffer) {
  if (serialPort_.IsOpen()) return true;
  LogBridgeEvent("port_open_try", "port=" + portName_);
  if (!serialPort_.Open(portName_, baudRate_)) {
    LogBridgeEvent("port_open_failed", "port=" + portName_);
    PauseReader(readerTimings_.openRetryDelayMs);
    return false;
  }
  // A Stop during the open's retries saw no port to close; Stop closes it
  // after the join.
  if (!reader_.Running()) return false;
  PauseReader(readerTimings_.portSettleMs);
  LogBridgeEvent("handshake_send_new_channel", "");
  // Not looked at: a lost message shows as the link-up wait's time-out.
  (void)SendNewChannel();
  if (WaitLinkUp(readBuffer, readerTimings_.linkUpWaitMs)) return true;
  if (!reader_.Running() || !serialPort_.IsOpen()) return true;

  LogBridgeEvent("handshake_timeout", "");
  WriteCloseChannel();
  PauseReader(readerTimings_.handshakeRetryPauseMs);
  if (SendNewChannel()) LogBridgeEvent("handshake_retry_sent", "");
  return true;
}

bool SerialHttpClient::WaitLinkUp(std::vector<uint8_t>& readBuffer, int32_t timeoutMs) {
  const std::string waitMs = "wait_ms=" + std::to_string(timeoutMs);
  LogBridgeEvent("wait_linkup_begin", waitMs);
  const auto start = std::chrono::steady_clock::now();
  if (!reader_.Running()) return false;
  for (;;) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
      LogBridgeEvent("wait_linkup_timeout", waitMs);
      return false;
    }
    const int n = serialPort_.Read(readBuffer.data(), static_cast<int>(readBuffer.size()),
                                   readerTimings_.linkUpReadSliceMs);
    if (n > 0) {
      OnSerialBytes(readBuffer.data(), static_cast<size_t>(n));
    } else if (n < 0) {
      LogBridgeEvent("wait_linkup_read_error", "");
      return false;
    }
    if (linkUp_.load()) {
      LogBridgeEvent("wait_linkup_ok", "");
      return true;
    }
    if (!reader_.Running()) return false;
  }
}

void SerialHttpClient::RetryHandshakeIfDue() {
  if (linkUp_.load() || !serialPort_.IsOpen()) return;
  // One stamp for the whole process: every client shares the spacing.
  static std::atomic<int64_t> lastRetryNs{SteadyNowNs()};
  const int64_t now = SteadyNowNs();
  // The product is taken in 64 bits, since 3000 ms is already 3,000,000,000 ns, beyond int32_t.
  // The spacing is a minimum: a silent read between passes can take longer.
  if (now - lastRetryNs.load() <= int64_t{readerTimings_.handshakeRetrySpacingMs} * 1000000) return;
  LogBridgeEvent("link_retry_handshake", "");
  (void)SendNewChannel();  // not looked at: the next retry follows all the same
  lastRetryNs.store(now);
}

void SerialHttpClient::OnSerialBytes(const uint8_t* data, size_t size) {
  const size_t total = linkBuffer_.size() + size;
  // Leftover and new bytes count together; exactly 1,048,576 still passes. Beyond that both are
  // discarded, as the next frame boundary would be lost.
  if (total > maxLinkBufferBytes_) {
    linkBuffer_.Clear();
    DropStream("incoming_buffer_overflow", OverflowFields(total, maxLinkBufferBytes_));
    return;
  }

  // With nothing left over from earlier reads the frames are handled straight
  // from the caller's bytes; only an unfinished tail is copied.
  const uint8_t* bytes = data;
  size_t available = size;
  const bool buffered = !linkBuffer_.empty();
  if (buffered) {
    linkBuffer_.Append(data, size);
    bytes = linkBuffer_.data();
    available = linkBuffer_.size();
  }

  size_t offset = 0;
  LinkFrame frame;
  for (;;) {
    const size_t length = ParseLinkFrame(bytes + offset, available - offset, frame);
    if (length == 0) break;
    // The parsed bytes may lie in linkBuffer_, so nothing reached from here may clear or grow it.
    // Reconnects requested by a handler are therefore only flagged, and performed on a later pass.
    HandleFrame(frame);
    offset += length;
  }

  if (buffered) {
    // Removes the handled frames in one step: 40 buffered bytes holding frames of 16 and 20 leave
    // 4 for the next read.
    linkBuffer_.Consume(offset);
  } else if (offset < available) {
    linkBuffer_.Append(bytes + offset, available - offset);
  }
}

void SerialHttpClient::HandleFrame(const LinkFrame& frame) {
  if (frame.channel != 0) {
    if (frame.channel != kChannelId) {
      framesMisread_ = true;
      return;
    }
    if (streamBroken_) return;
    if (frame.payloadSize != 0) {
      dataQuietSince_ = std::chrono::steady_clock::now();
      framesMisread_ = false;
    }
    if (GetEndpoint().scheme == Scheme::Https) {
      size_t total = 0;
      if (!tls_.AcceptCiphertext(frame.payload, frame.payloadSize, total)) {
        DropStream("tls_input_overflow", OverflowFields(total, TlsChannel::kMaxRawInputBytes));
        return;
      }
      tls_.Pump();
      return;
    }
    if (answers_.Append(frame.payload, frame.payloadSize)) answers_.ProcessPlaintext();
    return;
  }

  switch (frame.controlType) {
    case kLinkPing: {
      uint8_t pong[16];
      const int length = BuildPongFrame(pong, sizeof(pong));
      // Not looked at: the camera's next ping gets the next pong.
      (void)serialPort_.Write(pong, length);
      LogBridgeEvent("ctrl_ping_pong", "pong_bytes=" + std::to_string(length));
      // A camera busy with a long answer keeps pinging; on a link that has
      // lost its boundaries a ping may be bytes of anything, and a dropped
      // stream delivers no answer until the quiet limit reconnects it.
      if (!framesMisread_ && !streamBroken_) dataQuietSince_ = std::chrono::steady_clock::now();
      break;
    }
    case kLinkChannelUp:
      if (frame.controlChannel != kChannelId) {
        framesMisread_ = true;
        break;
      }
      linkUp_.store(true);
      dataQuietSince_ = std::chrono::steady_clock::now();  // nothing was asked of a new channel
      // A reconnect asked for while the channel was down is no longer needed.
      reconnectPending_.store(false);
      LogBridgeEvent("link_state", "state=up channel_id=" + std::to_string(frame.controlChannel));
      break;
    case kLinkChannelDown:
      if (frame.controlChannel != kChannelId) {
        framesMisread_ = true;
        break;
      }
      linkUp_.store(false);
      tls_.Reset();
      answers_.ClearQueue();
      LogBridgeEvent("link_state", "state=down channel_id=" + std::to_string(frame.controlChannel));
      break;
    default:
      // Host-to-camera messages, unknown types and frames too short for
      // their type have no effect but to show the boundaries in doubt.
      framesMisread_ = true;
      break;
  }
}

// Reads the endpoint afresh, so a port changed by detection or rearming applies from the next
// channel on. The result covers the write only; linkUp_ waits for the camera's channel-up message.
bool SerialHttpClient::SendNewChannel() {
  const EndpointConfig endpoint = GetEndpoint();
  uint8_t frame[64];
  const int length = BuildNewChannelFrame(frame, sizeof(frame), kChannelId,
                                          static_cast<uint16_t>(endpoint.targetPort & 0xFFFF));
  LogBridgeEvent("create_new_channel", "len=" + std::to_string(length) +
                                           " kChannelId=" + std::to_string(kChannelId) +
                                           " targetPort=" + std::to_string(endpoint.targetPort) +
                                           " tlsVerifyPeer=" + Flag(endpoint.tlsVerifyPeer));
  return serialPort_.Write(frame, length);
}

// TLS over the data channel: the sender's handshake and write, the reader
// thread's pump, and the transports over the raw TLS input between them.
//
// Locks: a sender holds sendMutex_ and then tlsMutex_ for a whole handshake
// and write; the pump only try-locks tlsMutex_ so that the reader thread never
// blocks behind a handshake that is waiting for the bytes the reader delivers.
// rawTlsMutex_ is always the innermost lock and is never held while tlsMutex_
// is requested.

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <string>
#include <thread>

#include "bridge/serial_http_client.h"

namespace {

const char* SchemeName(SerialHttpClient::Scheme scheme) {
  return scheme == SerialHttpClient::Scheme::Http ? "http" : "https";
}

// " host=... scheme=... port=..." of the handshake events.
std::string HandshakeFields(const SerialHttpClient::EndpointConfig& endpoint) {
  return " host=" + endpoint.host + " scheme=" + SchemeName(endpoint.scheme) +
         " port=" + std::to_string(endpoint.targetPort);
}

// The request target: the text between the first and second blank of the
// request line.
std::string RequestTarget(const std::string& requestText) {
  const size_t lineEnd = requestText.find('\n');
  const std::string line = requestText.substr(0, lineEnd);
  const size_t first = line.find(' ');
  if (first == std::string::npos) return std::string();
  const size_t second = line.find(' ', first + 1);
  return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

int ClampCount(size_t count) { return static_cast<int>(std::min<size_t>(count, INT_MAX)); }

}  // namespace

int SerialHttpClient::SenderTlsRead(uint8_t* buffer, size_t capacity, int timeoutMs) {
  std::unique_lock<std::mutex> lock(rawTlsMutex_);
  if (timeoutMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The running and link-up flags are stored without the raw-input lock, so
    // a wake-up sent for them can slip past the wait; short slices re-check
    // them instead of relying on that wake-up alone.
    const auto slice = std::chrono::milliseconds(100);
    while (rawTlsInput_.empty() && running_.load() && linkUp_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      rawTlsCv_.wait_until(lock, std::min(deadline, now + slice));
    }
  }
  if (!rawTlsInput_.empty()) return ClampCount(rawTlsInput_.Take(buffer, std::min<size_t>(capacity, INT_MAX)));
  return (running_.load() && linkUp_.load()) ? 0 : -1;
}

int SerialHttpClient::PumpTlsRead(uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::mutex> lock(rawTlsMutex_);
  return ClampCount(rawTlsInput_.Take(buffer, std::min<size_t>(capacity, INT_MAX)));
}

void SerialHttpClient::ResetTls() {
  tlsEstablished_ = false;
  tlsHost_.clear();
  tlsVerify_ = true;
  tlsSession_.reset();
}

bool SerialHttpClient::EnsureTlsSession(serialbridge::IByteStreamTransport* transport,
                                        const EndpointConfig& endpoint, std::string& error) {
  if (tlsSession_ && tlsEstablished_ && tlsHost_ == endpoint.host &&
      tlsVerify_ == endpoint.tlsVerifyPeer) {
    return true;
  }
  ResetTls();
  {
    // Ciphertext from before belongs to no session.
    std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
    rawTlsInput_.Clear();
  }
  tlsSession_ = serialbridge::CreateTlsSession();

  const std::string fields = HandshakeFields(endpoint);
  LogBridgeEvent("tls_handshake_start",
                 fields + " verify=" + (endpoint.tlsVerifyPeer ? "on" : "off"));

  serialbridge::TlsClientOptions options;
  options.serverName = endpoint.host;
  options.verifyPeer = endpoint.tlsVerifyPeer;
  if (tlsSession_ && tlsSession_->Handshake(transport, options, error)) {
    LogBridgeEvent("tls_handshake_success", fields);
    tlsEstablished_ = true;
    tlsHost_ = endpoint.host;
    tlsVerify_ = endpoint.tlsVerifyPeer;
    return true;
  }
  if (!tlsSession_ && error.empty()) error = "TLS session not available";
  LogBridgeEvent("tls_handshake_failed", fields + " err=" + error);
  std::cerr << "[SerialBridge][TLS] Handshake failed: " << error << std::endl;
  ResetTls();
  return false;
}

bool SerialHttpClient::SendHttpsMessageAsync(const EndpointConfig& endpoint,
                                             const std::string& requestText, std::string& error) {
  // Declared before the lock so that the flag is cleared only after the unlock.
  struct WritingFlag {
    std::atomic<bool>& flag;
    ~WritingFlag() { flag.store(false); }
  } writing{tlsWriting_};
  std::lock_guard<std::mutex> tlsLock(tlsMutex_);
  BridgeTransportAdapter transport(
      [this](const uint8_t* data, size_t size) { return SendProtocolBytes(data, size); },
      [this](uint8_t* buffer, size_t capacity, int readTimeoutMs) {
        return SenderTlsRead(buffer, capacity, readTimeoutMs);
      });

  const std::string port = std::to_string(endpoint.targetPort);
  if (!EnsureTlsSession(&transport, endpoint, error)) {
    LogBridgeEvent("https_session_ensure_failed", " host=" + endpoint.host + " path=" +
                                                      RequestTarget(requestText) + " port=" + port +
                                                      " err=" + error);
    return false;
  }
  tlsWriting_.store(true);
  if (tlsSession_->Write(&transport, reinterpret_cast<const uint8_t*>(requestText.data()),
                         requestText.size(), error)) {
    return true;
  }
  LogBridgeEvent("https_write_encrypted_failed",
                 " host=" + endpoint.host + " path=" + RequestTarget(requestText) + " port=" + port +
                     " bytes=" + std::to_string(requestText.size()) + " err=" + error);
  ResetTls();
  return false;
}

void SerialHttpClient::PumpTlsInput() {
  std::unique_lock<std::mutex> tlsLock(tlsMutex_, std::try_to_lock);
  // A handshake needs this thread to deliver its bytes: leave them to it. A
  // write does not, and the answer to it may already be here; no later frame
  // is due to pump it, so wait for the write to end. Senders take turns
  // under sendMutex_, so the flag cannot be cleared by one and set by another
  // in between.
  while (!tlsLock.owns_lock()) {
    if (!tlsWriting_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tlsLock.try_lock();
  }
  if (!tlsSession_ || !tlsEstablished_) return;

  BridgeTransportAdapter transport([](const uint8_t*, size_t) { return false; },
                                   [this](uint8_t* buffer, size_t capacity, int) {
                                     return PumpTlsRead(buffer, capacity);
                                   });
  uint8_t chunk[4096];
  auto rawSize = [this] {
    std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
    return rawTlsInput_.size();
  };

  bool sessionStuck = false;
  while (running_.load() && linkUp_.load()) {
    // Only this thread appends to the raw input, and no sender can take from
    // it while the pump holds tlsMutex_, so the size tells what Read consumed.
    const size_t before = rawSize();
    std::string error;
    const int n = tlsSession_->Read(&transport, chunk, sizeof(chunk), 0, error);
    if (n < 0) {
      LogBridgeEvent("tls_decrypt_failed", "err=" + error + " action=reset_channel_and_tls");
      {
        std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
        rawTlsInput_.Clear();
      }
      ResetTls();
      RequestReconnect(kReconnectCauseTlsChanged);
      return;
    }
    if (n > 0) {
      // False: the buffer passed its bound, was dropped and a reconnect asked for.
      if (!AppendPlaintext(chunk, static_cast<size_t>(n))) return;
      continue;
    }
    const size_t after = rawSize();
    if (after == 0) break;
    if (after == before) {
      // Read produced nothing and took nothing: the session refuses further
      // records (the camera ended it with close_notify). Another pass would
      // spin on the same bytes.
      sessionStuck = true;
      break;
    }
  }

  ProcessPlaintext();

  if (sessionStuck) {
    // The camera's TLS stream cannot go on; a fresh channel and handshake can.
    LogBridgeEvent("tls_decrypt_failed",
                   "err=TLS session ended by peer action=reset_channel_and_tls");
    {
      std::lock_guard<std::mutex> rawLock(rawTlsMutex_);
      rawTlsInput_.Clear();
    }
    ResetTls();
    RequestReconnect(kReconnectCauseTlsChanged);
  }
}

// The sender's handshake and write, the reader thread's pump, and the
// transports over the raw TLS input between them.

#include "bridge/tls_channel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "bridge/bridge_event_log.h"

namespace {

const char* SchemeName(CameraScheme scheme) { return scheme == CameraScheme::Http ? "http" : "https"; }

// " host=... scheme=... port=..." of the handshake events.
std::string HandshakeFields(const CameraEndpoint& endpoint) {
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

TlsChannel::TlsChannel(Hooks hooks) : hooks_(std::move(hooks)) {}

TlsChannel::~TlsChannel() = default;

int TlsChannel::SenderRead(uint8_t* buffer, size_t capacity, int timeoutMs) {
  std::unique_lock<std::mutex> lock(rawMutex_);
  if (timeoutMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The link's flags are stored without rawMutex_, so a wake-up sent for
    // them can slip past the wait; short slices re-check them instead of
    // relying on that wake-up alone.
    const auto slice = std::chrono::milliseconds(100);
    while (rawInput_.empty() && hooks_.linkAlive()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      rawCv_.wait_until(lock, std::min(deadline, now + slice));
    }
  }
  if (!rawInput_.empty()) return ClampCount(rawInput_.Take(buffer, std::min<size_t>(capacity, INT_MAX)));
  return hooks_.linkAlive() ? 0 : -1;
}

int TlsChannel::PumpRead(uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::mutex> lock(rawMutex_);
  return ClampCount(rawInput_.Take(buffer, std::min<size_t>(capacity, INT_MAX)));
}

size_t TlsChannel::RawInputSize() {
  std::lock_guard<std::mutex> lock(rawMutex_);
  return rawInput_.size();
}

void TlsChannel::ResetLocked() {
  established_ = false;
  host_.clear();
  verify_ = true;
  session_.reset();
}

bool TlsChannel::Reset() {
  // A handshake read may hold tlsMutex_ while it waits for input; wake it so
  // that it sees the link down now instead of at the end of its slice.
  WakeReaders();
  std::lock_guard<std::mutex> lock(tlsMutex_);
  const bool had = session_ != nullptr && established_;
  ResetLocked();
  return had;
}

void TlsChannel::ClearInput() {
  {
    std::lock_guard<std::mutex> lock(rawMutex_);
    rawInput_.Clear();
  }
  rawCv_.notify_all();
}

void TlsChannel::WakeReaders() {
  {
    // Taken and released so that a reader between its test and its wait
    // cannot miss the wake-up below.
    std::lock_guard<std::mutex> lock(rawMutex_);
  }
  rawCv_.notify_all();
}

bool TlsChannel::Established() {
  std::lock_guard<std::mutex> lock(tlsMutex_);
  return session_ != nullptr && established_;
}

bool TlsChannel::AcceptCiphertext(const uint8_t* data, size_t size, size_t& total) {
  bool accepted = true;
  {
    std::lock_guard<std::mutex> lock(rawMutex_);
    total = rawInput_.size() + size;
    // Ciphertext that no session takes (none established yet) must not grow
    // without bound.
    accepted = total <= kMaxRawInputBytes;
    if (accepted) {
      rawInput_.Append(data, size);
    } else {
      rawInput_.Clear();
    }
  }
  // A sender in a handshake holds tlsMutex_ and waits for these bytes; the
  // pump then finds the lock taken and leaves them to it.
  rawCv_.notify_all();
  return accepted;
}

bool TlsChannel::EnsureSession(serialbridge::IByteStreamTransport* transport,
                               const CameraEndpoint& endpoint, int handshakeReadMs,
                               std::string& error) {
  if (session_ && established_ && host_ == endpoint.host && verify_ == endpoint.tlsVerifyPeer) {
    return true;
  }
  ResetLocked();
  // Ciphertext from before belongs to no session.
  ClearInput();
  session_ = serialbridge::CreateTlsSession();

  const std::string fields = HandshakeFields(endpoint);
  LogBridgeEvent("tls_handshake_start", fields + " verify=" + (endpoint.tlsVerifyPeer ? "on" : "off"));

  serialbridge::TlsClientOptions options;
  options.serverName = endpoint.host;
  options.verifyPeer = endpoint.tlsVerifyPeer;
  options.handshakeReadTimeoutMs = handshakeReadMs;
  if (session_ && session_->Handshake(transport, options, error)) {
    LogBridgeEvent("tls_handshake_success", fields);
    established_ = true;
    host_ = endpoint.host;
    verify_ = endpoint.tlsVerifyPeer;
    return true;
  }
  if (!session_ && error.empty()) error = "TLS session not available";
  LogBridgeEvent("tls_handshake_failed", fields + " err=" + error);
  std::cerr << "[SerialBridge][TLS] Handshake failed: " << error << std::endl;
  ResetLocked();
  return false;
}

bool TlsChannel::Send(const CameraEndpoint& endpoint, const std::string& text, int handshakeReadMs,
                      std::string& error) {
  // Declared before the lock so that the flag is cleared only after the unlock.
  struct WritingFlag {
    std::atomic<bool>& flag;
    ~WritingFlag() { flag.store(false); }
  } writing{writing_};
  std::lock_guard<std::mutex> lock(tlsMutex_);
  BridgeTransportAdapter transport(
      [this](const uint8_t* data, size_t size) { return hooks_.writeData(data, size); },
      [this](uint8_t* buffer, size_t capacity, int timeoutMs) {
        return SenderRead(buffer, capacity, timeoutMs);
      });

  const std::string port = std::to_string(endpoint.targetPort);
  if (!EnsureSession(&transport, endpoint, handshakeReadMs, error)) {
    LogBridgeEvent("https_session_ensure_failed", " host=" + endpoint.host + " path=" +
                                                      RequestTarget(text) + " port=" + port +
                                                      " err=" + error);
    return false;
  }
  writing_.store(true);
  if (session_->Write(&transport, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error)) {
    return true;
  }
  LogBridgeEvent("https_write_encrypted_failed",
                 " host=" + endpoint.host + " path=" + RequestTarget(text) + " port=" + port +
                     " bytes=" + std::to_string(text.size()) + " err=" + error);
  ResetLocked();
  return false;
}

void TlsChannel::BreakSession(const std::string& reason) {
  LogBridgeEvent("tls_decrypt_failed", "err=" + reason + " action=reset_channel_and_tls");
  ClearInput();
  ResetLocked();
  hooks_.sessionBroken();
}

void TlsChannel::Pump() {
  std::unique_lock<std::mutex> lock(tlsMutex_, std::try_to_lock);
  // A handshake needs this thread to deliver its bytes: leave them to it. A
  // write does not, and the answer to it may already be here; no later frame
  // is due to pump it, so wait for the write to end. Senders take turns
  // under the owner's send lock, so the flag cannot be cleared by one and set
  // by another in between.
  while (!lock.owns_lock()) {
    if (!writing_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  if (!session_ || !established_) return;

  // The pump's transport never waits and cannot write: what a read must send
  // (a KeyUpdate's answer) waits in the session for the next Send.
  BridgeTransportAdapter transport([](const uint8_t*, size_t) { return false; },
                                   [this](uint8_t* buffer, size_t capacity, int) {
                                     return PumpRead(buffer, capacity);
                                   });
  uint8_t chunk[4096];
  bool sessionStuck = false;
  while (hooks_.linkAlive()) {
    // Only this thread appends to the raw input, and no sender can take from
    // it while the pump holds tlsMutex_, so the size tells what Read consumed.
    const size_t before = RawInputSize();
    std::string error;
    const int n = session_->Read(&transport, chunk, sizeof(chunk), 0, error);
    if (n < 0) {
      BreakSession(error);
      return;
    }
    if (n > 0) {
      if (!hooks_.takePlaintext(chunk, static_cast<size_t>(n))) return;
      continue;
    }
    const size_t after = RawInputSize();
    if (after == 0) break;
    if (after == before) {
      // Read produced nothing and took nothing: the session refuses further
      // records (the camera ended it with close_notify). Another pass would
      // spin on the same bytes.
      sessionStuck = true;
      break;
    }
  }

  hooks_.plaintextDone();

  // The camera's TLS stream cannot go on; a fresh channel and handshake can.
  if (sessionStuck) BreakSession("TLS session ended by peer");
}

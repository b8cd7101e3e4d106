#pragma once
// TLS client session over an arbitrary byte stream. The bridge runs it over
// the data channel of the camera link; there is no socket.
//
// A session and a transport are used by one thread at a time: the owner
// serialises every call (the bridge with its TLS lock).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace serialbridge {

struct TlsClientOptions {
  std::string serverName;  // TLS target name; "127.0.0.1" when empty
  bool verifyPeer = true;  // verify the server's certificate against serverName
  int handshakeReadTimeoutMs = 2000;  // the longest wait of each handshake read
};

class IByteStreamTransport {
 public:
  virtual ~IByteStreamTransport() = default;
  // True when every byte was handed on.
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  // Bytes copied (> 0), 0 when none arrived within timeoutMs, -1 when closed.
  virtual int Read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
};

class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // True when established and ready for Write and Read. Each read of the
  // handshake waits at most options.handshakeReadTimeoutMs for the peer.
  virtual bool Handshake(IByteStreamTransport* transport, const TlsClientOptions& options,
                         std::string& error) = 0;
  // True when all bytes were encrypted and handed to the transport.
  virtual bool Write(IByteStreamTransport* transport, const uint8_t* data, size_t length,
                     std::string& error) = 0;
  // Plaintext bytes copied (> 0); 0 when nothing became available within
  // timeoutMs or the peer ended the session; -1 with error set on failure, or
  // the transport's own negative result when it reported a closed stream.
  virtual int Read(IByteStreamTransport* transport, uint8_t* buffer, size_t capacity,
                   int timeoutMs, std::string& error) = 0;
};

// Bytes for the peer that a transport could not take yet (a read's answer to
// a post-handshake message, written where the transport cannot write). They
// go out first on the next flush, so the record stream stays in order.
// Used like its session: by one thread at a time, under the owner's lock.
class PendingTlsOutput {
 public:
  void Append(const uint8_t* data, size_t length) { bytes_.insert(bytes_.end(), data, data + length); }
  // True when nothing is left; the bytes are kept when the transport refuses.
  bool Flush(IByteStreamTransport* transport) {
    if (bytes_.empty()) return true;
    if (!transport->Write(bytes_.data(), bytes_.size())) return false;
    bytes_.clear();
    return true;
  }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The platform's session: Schannel on Windows, OpenSSL elsewhere.
std::unique_ptr<TlsSession> CreateTlsSession();

}  // namespace serialbridge

// A transport made of two function objects; built as a local for one operation.
class BridgeTransportAdapter : public serialbridge::IByteStreamTransport {
 public:
  using WriteFunction = std::function<bool(const uint8_t*, size_t)>;
  using ReadFunction = std::function<int(uint8_t*, size_t, int)>;

  BridgeTransportAdapter(WriteFunction write, ReadFunction read)
      : write_(std::move(write)), read_(std::move(read)) {}

  bool Write(const uint8_t* data, size_t length) override { return write_(data, length); }
  int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    return read_(buffer, capacity, timeoutMs);
  }

 private:
  WriteFunction write_;
  ReadFunction read_;
};

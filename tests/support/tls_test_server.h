#pragma once
// The server side of a TLS connection for tests, run in-process over memory
// buffers: there is no socket. The test carries the bytes between it and the
// client under test, so it decides how they are split, joined, delayed or
// dropped.
//
//   TlsTestServer server;                        // test certificate, TLS 1.2-1.3
//   server.FeedCiphertext(bytesFromClient);      // handshake and decryption
//   auto toClient = server.TakeCiphertext();     // records for the client
//   auto request = server.TakePlaintext();       // application data received
//   server.Send("HTTP/1.1 200 OK\r\n...");       // queues records for the client
//
// Not thread-safe: one thread at a time (or the caller's lock). Every result
// that can fail is a bool; LastError() then holds OpenSSL's reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TlsTestServerOptions {
  // Offer TLS 1.2 only (renegotiation exists only there); otherwise 1.2 and 1.3.
  bool tls12Only = false;
  // PEM texts of the server certificate (chain) and its private key; empty
  // means the process-wide test certificate of GetTestCertificates().
  std::string certPem;
  std::string keyPem;
};

class TlsTestServer {
 public:
  explicit TlsTestServer(const TlsTestServerOptions& options = {});  // aborts on setup failure
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Hands the server bytes that the client sent. Advances the handshake,
  // decrypts application data into the plaintext queue and queues any reply
  // records. False on a TLS failure (an alert for the client may still be
  // queued; take it with TakeCiphertext).
  bool FeedCiphertext(const uint8_t* data, size_t length);
  bool FeedCiphertext(const std::vector<uint8_t>& data) {
    return FeedCiphertext(data.data(), data.size());
  }

  // Encrypts plaintext into records for the client (at most 16384 bytes of
  // plaintext per record). False before the handshake is complete.
  bool Send(const uint8_t* data, size_t length);
  bool Send(const std::string& text) {
    return Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Asks the client for a renegotiation (a HelloRequest). TLS 1.2 only;
  // false on TLS 1.3 or before the handshake is complete.
  bool RequestRenegotiation();
  // Sends a TLS 1.3 KeyUpdate that asks the client to update its keys too.
  bool RequestKeyUpdate();
  // Queues a close_notify alert; the server sends nothing afterwards.
  bool SendCloseNotify();

  // Moves out everything the server has produced for the client so far.
  std::vector<uint8_t> TakeCiphertext();
  // Moves out the application data received from the client so far.
  std::vector<uint8_t> TakePlaintext();

  bool HandshakeDone() const;
  // The negotiated protocol, e.g. "TLSv1.3"; "unknown" before the handshake.
  std::string ProtocolVersion() const;
  // The SNI name the client sent; empty when it sent none.
  std::string RequestedServerName() const;
  // True once a close_notify from the client was received.
  bool PeerClosed() const { return peerClosed_; }
  const std::string& LastError() const { return lastError_; }

 private:
  struct Impl;
  bool Pump();  // drives SSL_do_handshake / SSL_read until they need input
  void Fail(const char* what);

  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> plaintext_;
  bool peerClosed_ = false;
  std::string lastError_;
};

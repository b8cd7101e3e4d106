#pragma once
// TLS over the data channel: the client session, the raw TLS input that the
// reader thread fills, the sender's handshake and write, and the reader
// thread's pump that decrypts into the plaintext path. There is no socket:
// records leave through Hooks::writeData and arrive through AcceptCiphertext.
//
// Threads:
// - Send: a sending thread, one at a time (the owner's send lock). It holds
//   tlsMutex_ for the whole handshake and write.
// - AcceptCiphertext, Pump: the reader thread. Pump only try-locks tlsMutex_
//   while a handshake runs (the handshake waits for the bytes that this
//   thread delivers) and waits for it behind a plain write.
// - Reset, WakeReaders, Established: any thread.
// Locks: tlsMutex_ guards session_, established_, host_ and verify_ and every
// call into the session; rawMutex_ guards rawInput_. Order: tlsMutex_, then
// rawMutex_; rawMutex_ is never held while tlsMutex_ is requested. Pump calls
// Hooks::takePlaintext and Hooks::plaintextDone with tlsMutex_ held.
// The whole order across the layers: README.md, "Lock order".

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/byte_buffer.h"
#include "bridge/camera_link_types.h"
#include "bridge/tls_session.h"

class TlsChannel {
 public:
  struct Hooks {
    // Writes bytes as data frames on the channel; true when all went out.
    std::function<bool(const uint8_t*, size_t)> writeData;
    // The link is usable (client running, channel up); reads give up otherwise.
    std::function<bool()> linkAlive;
    // Decrypted bytes for the answer path; false when they were dropped for
    // their bound (the pump then stops).
    std::function<bool(const uint8_t*, size_t)> takePlaintext;
    // Everything decrypted so far has been handed on: parse it.
    std::function<void()> plaintextDone;
    // The session cannot go on (failed decryption, or the camera ended it):
    // it has been reset; the owner reconnects the channel.
    std::function<void()> sessionBroken;
  };

  static constexpr size_t kMaxRawInputBytes = 16u << 20;
  static constexpr int kDefaultHandshakeReadMs = 2000;

  explicit TlsChannel(Hooks hooks);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Makes sure that a session for the endpoint's host and verify setting is
  // established (a handshake, each of its reads waiting handshakeReadMs), then
  // writes text as TLS records. False with an error text when either fails.
  bool Send(const CameraEndpoint& endpoint, const std::string& text, int handshakeReadMs,
            std::string& error);

  // Appends ciphertext from a data frame and wakes a handshake waiting for it.
  // False when the raw input would pass kMaxRawInputBytes: it is then emptied
  // and `total` holds the size it would have had.
  bool AcceptCiphertext(const uint8_t* data, size_t size, size_t& total);
  // Decrypts what the raw input holds into Hooks::takePlaintext, then calls
  // Hooks::plaintextDone; does nothing while a handshake holds the session.
  void Pump();

  // Drops the session; true when an established one was dropped. Callers
  // that end the link clear its flags first, so that a handshake waiting for
  // input gives up and the wait for tlsMutex_ stays short.
  bool Reset();
  // Empties the raw input and wakes every waiting handshake read.
  void ClearInput();
  // Wakes every waiting handshake read, so that it looks at the link again.
  void WakeReaders();
  bool Established();
  size_t RawInputSize();

 private:
  bool EnsureSession(serialbridge::IByteStreamTransport* transport, const CameraEndpoint& endpoint,
                     int handshakeReadMs, std::string& error);
  void ResetLocked();  // tlsMutex_ held
  int SenderRead(uint8_t* buffer, size_t capacity, int timeoutMs);
  int PumpRead(uint8_t* buffer, size_t capacity);
  void BreakSession(const std::string& reason);  // tlsMutex_ held

  const Hooks hooks_;
  std::mutex tlsMutex_;
  std::unique_ptr<serialbridge::TlsSession> session_;  // guarded by tlsMutex_
  bool established_ = false;                           // guarded by tlsMutex_
  std::string host_;                                   // guarded by tlsMutex_
  bool verify_ = true;                                 // guarded by tlsMutex_
  // Set while a sender holds tlsMutex_ for a write (not a handshake): the
  // pump may then wait for the lock, as the write never needs the reader.
  std::atomic<bool> writing_{false};
  std::mutex rawMutex_;
  std::condition_variable rawCv_;
  ByteBuffer rawInput_;  // guarded by rawMutex_
};

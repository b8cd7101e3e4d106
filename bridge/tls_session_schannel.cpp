// TLS client session on the Windows SSPI provider Schannel. Records travel
// through the caller's transport, never a socket.

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include "core/windows_include.h"

#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include "bridge/tls_session.h"
#include "bridge/tls_session_schannel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace serialbridge {
namespace {

constexpr size_t kWorkBufferSize = 8192;
constexpr const char* kDefaultServerName = "127.0.0.1";
constexpr DWORD kEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;  // 0x2800
constexpr ULONG kRequestFlags = ISC_REQ_STREAM | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT;  // 0x811C

std::string StatusText(SECURITY_STATUS status) {
  return std::to_string(static_cast<int32_t>(status));
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) {
    return std::wstring();
  }
  const int inputLength = text.size() > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(text.size());
  const int length =
      inputLength > 0 ? MultiByteToWideChar(CP_UTF8, 0, text.data(), inputLength, nullptr, 0) : 0;
  if (length <= 0) {
    // Unsigned, so bytes 0x80-0xFF become U+0080-U+00FF rather than the
    // sign-extended 0xFF80-0xFFFF.
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char byte : text) wide.push_back(static_cast<wchar_t>(byte));
    return wide;
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), inputLength, &wide[0], length);
  return wide;
}

// Used by one owner at a time (the bridge client under its TLS lock).
class SchannelTlsSession final : public TlsSession {
 public:
  SchannelTlsSession() { Reset(); }
  ~SchannelTlsSession() override { Reset(); }
  SchannelTlsSession(const SchannelTlsSession&) = delete;
  SchannelTlsSession& operator=(const SchannelTlsSession&) = delete;

  bool Handshake(IByteStreamTransport* transport, const TlsClientOptions& options,
                 std::string& error) override;
  bool Write(IByteStreamTransport* transport, const uint8_t* data, size_t length,
             std::string& error) override;
  int Read(IByteStreamTransport* transport, uint8_t* buffer, size_t capacity, int timeoutMs,
           std::string& error) override;

  // Frees the security context and the credentials and empties the session.
  void Reset();
  bool QueryStreamSizes(std::string& error);

 private:
  // Writes and frees a token that Schannel allocated; false when the write failed.
  static bool SendToken(IByteStreamTransport* transport, SecBuffer& token);
  // Moves a token that Schannel allocated to the end of pendingOutput_.
  void QueueToken(SecBuffer& token);
  // Keeps the last `extra` bytes of the ciphertext input, or empties it.
  void KeepExtra(unsigned long extra);
  bool IsTls13() const;
  // Feeds a TLS 1.3 post-handshake message (session ticket, key update) back
  // to Schannel, which reports it as SEC_I_RENEGOTIATE.
  bool ProcessPostHandshake(IByteStreamTransport* transport, std::string& error);

  CredHandle credentials_;
  CtxtHandle context_;
  bool credentialsAcquired_ = false;
  bool contextValid_ = false;
  bool handshakeDone_ = false;
  bool ready_ = false;
  SecPkgContext_StreamSizes sizes_;
  std::vector<uint8_t> cipherIn_;   // received, not yet consumed; starts at a record boundary
  std::vector<uint8_t> plainOut_;   // the last decrypted record's data
  size_t plainOffset_ = 0;          // bytes of plainOut_ already returned
  std::wstring targetName_;
  // Post-handshake messages for the peer (a KeyUpdate's answer) that a Read
  // could not write: they go out before the next record that Write encrypts.
  PendingTlsOutput pendingOutput_;
};

bool SchannelTlsSession::SendToken(IByteStreamTransport* transport, SecBuffer& token) {
  if (token.pvBuffer == nullptr || token.cbBuffer == 0) {
    return true;
  }
  const bool written = transport->Write(static_cast<const uint8_t*>(token.pvBuffer), token.cbBuffer);
  FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  token.cbBuffer = 0;
  return written;
}

void SchannelTlsSession::QueueToken(SecBuffer& token) {
  if (token.pvBuffer == nullptr || token.cbBuffer == 0) {
    return;
  }
  pendingOutput_.Append(static_cast<const uint8_t*>(token.pvBuffer), token.cbBuffer);
  FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  token.cbBuffer = 0;
}

void SchannelTlsSession::KeepExtra(unsigned long extra) {
  if (extra == 0 || extra > cipherIn_.size()) {
    cipherIn_.clear();
    return;
  }
  std::memmove(cipherIn_.data(), cipherIn_.data() + (cipherIn_.size() - extra), extra);
  cipherIn_.resize(extra);
}

bool SchannelTlsSession::Handshake(IByteStreamTransport* transport, const TlsClientOptions& options,
                                   std::string& error) {
  Reset();

  SCHANNEL_CRED cred;
  std::memset(&cred, 0, sizeof(cred));
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = kEnabledProtocols;
  // Manual validation means nothing checks the server's certificate.
  cred.dwFlags = SCH_USE_STRONG_CRYPTO |
                 (options.verifyPeer ? SCH_CRED_AUTO_CRED_VALIDATION : SCH_CRED_MANUAL_CRED_VALIDATION);
  char package[] = UNISP_NAME_A;
  SECURITY_STATUS status =
      AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                nullptr, &credentials_, nullptr);
  if (status < 0) {
    error = "AcquireCredentialsHandle failed: " + StatusText(status);
    return false;
  }
  credentialsAcquired_ = true;

  targetName_ = Utf8ToWide(options.serverName.empty() ? kDefaultServerName : options.serverName);

  SecBuffer outToken = {0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outToken};
  ULONG contextFlags = 0;
  status = InitializeSecurityContextW(&credentials_, nullptr, &targetName_[0], kRequestFlags, 0,
                                      SECURITY_NATIVE_DREP, nullptr, 0, &context_, &outDesc,
                                      &contextFlags, nullptr);
  if (status < 0) {
    error = "InitializeSecurityContext(initial) failed: " + StatusText(status);
    return false;
  }
  contextValid_ = true;
  if (!SendToken(transport, outToken)) {
    error = "TLS handshake transport write failed";
    return false;
  }

  std::vector<uint8_t> work(kWorkBufferSize);
  while (status != SEC_E_OK) {
    if (cipherIn_.empty() || status == SEC_E_INCOMPLETE_MESSAGE) {
      const int n = transport->Read(work.data(), work.size(), options.handshakeReadTimeoutMs);
      if (n == 0) {
        error = "TLS handshake timeout";
        return false;
      }
      if (n < 0) {
        error = "TLS handshake transport read failed";
        return false;
      }
      cipherIn_.insert(cipherIn_.end(), work.begin(), work.begin() + n);
    }

    SecBuffer inBuffers[2] = {
        {static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_TOKEN, cipherIn_.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    outToken = {0, SECBUFFER_TOKEN, nullptr};
    status = InitializeSecurityContextW(&credentials_, &context_, &targetName_[0], kRequestFlags, 0,
                                        SECURITY_NATIVE_DREP, &inDesc, 0, &context_, &outDesc,
                                        &contextFlags, nullptr);
    // Before the status is looked at: an alert that comes with a failure goes out too.
    if (!SendToken(transport, outToken)) {
      error = "TLS handshake transport write failed";
      return false;
    }

    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      continue;  // the bytes stay; the next pass appends to them
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_NEEDED ||
        status == SEC_I_COMPLETE_AND_CONTINUE) {
      // After SEC_E_OK extra bytes are application data, kept for the first Read.
      KeepExtra(inBuffers[1].BufferType == SECBUFFER_EXTRA ? inBuffers[1].cbBuffer : 0);
      continue;
    }
    error = "InitializeSecurityContext(loop) failed: " + StatusText(status);
    return false;
  }
  return QueryStreamSizes(error);
}

bool SchannelTlsSession::QueryStreamSizes(std::string& error) {
  const SECURITY_STATUS status = QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status < 0) {
    error = "QueryContextAttributes(StreamSizes) failed: " + StatusText(status);
    return false;
  }
  handshakeDone_ = true;
  ready_ = true;
  return true;
}

bool SchannelTlsSession::Write(IByteStreamTransport* transport, const uint8_t* data, size_t length,
                               std::string& error) {
  if (!ready_ || !handshakeDone_) {
    error = "TLS session not initialized";
    return false;
  }
  // The answer to a KeyUpdate was encrypted with the old keys; it must reach
  // the peer before any record under the new ones.
  if (!pendingOutput_.Flush(transport)) {
    error = "TLS transport write failed";
    return false;
  }
  // A zero maximum would never advance; one byte per record still terminates.
  const size_t maxPiece = std::max<size_t>(sizes_.cbMaximumMessage, 1);
  for (size_t offset = 0; offset < length;) {
    const size_t piece = std::min(length - offset, maxPiece);
    std::vector<uint8_t> record(sizes_.cbHeader + piece + sizes_.cbTrailer, 0);
    std::memcpy(record.data() + sizes_.cbHeader, data + offset, piece);

    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status < 0) {
      error = "EncryptMessage failed: " + StatusText(status);
      return false;
    }
    const size_t total = static_cast<size_t>(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (!transport->Write(record.data(), std::min(total, record.size()))) {
      error = "TLS transport write failed";
      return false;
    }
    offset += piece;
  }
  return true;
}

int SchannelTlsSession::Read(IByteStreamTransport* transport, uint8_t* buffer, size_t capacity,
                             int timeoutMs, std::string& error) {
  if (!ready_) {
    error = "TLS session not initialized";
    return -1;
  }
  // Leftover plaintext always comes before any new decryption.
  if (plainOffset_ < plainOut_.size()) {
    const size_t n = std::min(capacity, plainOut_.size() - plainOffset_);
    std::memcpy(buffer, plainOut_.data() + plainOffset_, n);
    plainOffset_ += n;
    return static_cast<int>(n);
  }
  plainOut_.clear();
  plainOffset_ = 0;

  std::vector<uint8_t> work(kWorkBufferSize);
  auto readMore = [&]() -> int {
    const int n = transport->Read(work.data(), work.size(), timeoutMs);
    if (n > 0) cipherIn_.insert(cipherIn_.end(), work.begin(), work.begin() + n);
    return n;
  };

  for (;;) {
    if (cipherIn_.empty()) {
      const int n = readMore();
      if (n <= 0) return n;
    }
    SECURITY_STATUS status;
    SecBuffer buffers[4];
    for (;;) {
      buffers[0] = {static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_DATA, cipherIn_.data()};
      for (int i = 1; i < 4; ++i) buffers[i] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
      status = DecryptMessage(&context_, &desc, 0, nullptr);
      if (status != SEC_E_INCOMPLETE_MESSAGE) break;
      const int n = readMore();
      if (n <= 0) return n;
    }

    if (status == SEC_I_CONTEXT_EXPIRED) {
      return 0;  // the peer closed the TLS session
    }
    if (status == SEC_I_RENEGOTIATE) {
      if (!IsTls13()) {
        error = "TLS renegotiation is not supported";
        return -1;
      }
      // TLS 1.3 has no renegotiation: this is a post-handshake message.
      KeepExtra(buffers[1].BufferType == SECBUFFER_EXTRA   ? buffers[1].cbBuffer
                : buffers[2].BufferType == SECBUFFER_EXTRA ? buffers[2].cbBuffer
                : buffers[3].BufferType == SECBUFFER_EXTRA ? buffers[3].cbBuffer
                                                           : 0);
      if (!ProcessPostHandshake(transport, error)) return -1;
      continue;
    }
    if (status < 0) {
      error = "DecryptMessage failed: " + StatusText(status);
      return -1;
    }

    const SecBuffer* dataBuffer = nullptr;
    const SecBuffer* extraBuffer = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA) dataBuffer = &b;
      if (b.BufferType == SECBUFFER_EXTRA) extraBuffer = &b;
    }
    // The data points into cipherIn_ (decrypted in place): copy it before the
    // extra bytes are moved over it.
    if (dataBuffer != nullptr && dataBuffer->cbBuffer > 0) {
      const uint8_t* p = static_cast<const uint8_t*>(dataBuffer->pvBuffer);
      plainOut_.assign(p, p + dataBuffer->cbBuffer);
    }
    if (extraBuffer != nullptr && extraBuffer->cbBuffer > 0) {
      std::memmove(cipherIn_.data(), extraBuffer->pvBuffer, extraBuffer->cbBuffer);
      cipherIn_.resize(extraBuffer->cbBuffer);
    } else {
      cipherIn_.clear();
    }
    if (!plainOut_.empty()) {
      const size_t n = std::min(capacity, plainOut_.size());
      std::memcpy(buffer, plainOut_.data(), n);
      plainOffset_ = n;
      return static_cast<int>(n);
    }
  }
}

bool SchannelTlsSession::IsTls13() const {
  SecPkgContext_ConnectionInfo info;
  std::memset(&info, 0, sizeof(info));
  auto* context = const_cast<CtxtHandle*>(&context_);
  return QueryContextAttributesA(context, SECPKG_ATTR_CONNECTION_INFO, &info) >= 0 &&
         (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
}

bool SchannelTlsSession::ProcessPostHandshake(IByteStreamTransport* transport, std::string& error) {
  SecBuffer inBuffers[2] = {
      {static_cast<unsigned long>(cipherIn_.size()), SECBUFFER_TOKEN, cipherIn_.data()},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
  SecBuffer outToken = {0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outToken};
  ULONG contextFlags = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials_, &context_, &targetName_[0], kRequestFlags, 0, SECURITY_NATIVE_DREP,
      cipherIn_.empty() ? nullptr : &inDesc, 0, &context_, &outDesc, &contextFlags, nullptr);
  // Reads often run where the transport cannot write (the bridge's pump):
  // the token waits for the next Write instead of failing the Read.
  QueueToken(outToken);
  pendingOutput_.Flush(transport);  // a refusal keeps the token queued
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    error = "InitializeSecurityContext(loop) failed: " + StatusText(status);
    return false;
  }
  KeepExtra(inBuffers[1].BufferType == SECBUFFER_EXTRA ? inBuffers[1].cbBuffer : 0);
  return true;
}

void SchannelTlsSession::Reset() {
  if (contextValid_) {
    DeleteSecurityContext(&context_);
    contextValid_ = false;
  }
  if (credentialsAcquired_) {
    FreeCredentialsHandle(&credentials_);
    credentialsAcquired_ = false;
  }
  std::memset(&credentials_, 0, sizeof(credentials_));
  std::memset(&context_, 0, sizeof(context_));
  handshakeDone_ = false;
  ready_ = false;
  std::memset(&sizes_, 0, sizeof(sizes_));
  cipherIn_.clear();
  plainOut_.clear();
  plainOffset_ = 0;
  pendingOutput_.Clear();
}

std::unique_ptr<TlsSession> CreateTlsSession() { return std::make_unique<SchannelTlsSession>(); }

}  // namespace serialbridge

// TLS client session on OpenSSL, for builds outside Windows. The records
// travel through memory BIOs that this file pumps to and from the transport,
// so the session works over any byte stream, as the Schannel one does.

#include "bridge/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace serialbridge {
namespace {

constexpr size_t kWorkBufferSize = 8192;
constexpr size_t kMaxRecordPlaintext = 16384;
constexpr const char* kDefaultServerName = "127.0.0.1";

void InitOpenSslOnce() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

bool IsIpAddress(const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();  // a host name is not an error
  const bool isAddress = address != nullptr;
  ASN1_OCTET_STRING_free(address);
  return isAddress;
}

}  // namespace

class OpenSslTlsSession final : public TlsSession {
 public:
  OpenSslTlsSession() = default;
  ~OpenSslTlsSession() override { Reset(); }
  OpenSslTlsSession(const OpenSslTlsSession&) = delete;
  OpenSslTlsSession& operator=(const OpenSslTlsSession&) = delete;

  bool Handshake(IByteStreamTransport* transport, const TlsClientOptions& options,
                 std::string& error) override;
  bool Write(IByteStreamTransport* transport, const uint8_t* data, size_t length,
             std::string& error) override;
  int Read(IByteStreamTransport* transport, uint8_t* buffer, size_t capacity, int timeoutMs,
           std::string& error) override;

  // Frees the connection and the context and empties the session.
  void Reset();

 private:
  bool CreateContext(const TlsClientOptions& options, std::string& error);
  bool CreateConnection(const std::string& target, std::string& error);
  // Hands everything OpenSSL has queued for the peer to the transport. When
  // the transport refuses, the bytes are kept and go out first on the next
  // flush, so the record stream stays intact.
  bool Flush(IByteStreamTransport* transport);
  // OpenSSL's reason for the failure of the call that returned rc; empties
  // the error queue so that nothing leaks into the next call.
  std::string FailureReason(int rc);

  static void OnProtocolMessage(int writeP, int version, int contentType, const void* buf,
                                size_t len, SSL* ssl, void* arg);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* networkIn_ = nullptr;   // peer -> OpenSSL; owned by ssl_
  BIO* networkOut_ = nullptr;  // OpenSSL -> peer; owned by ssl_
  bool verifyPeer_ = false;
  bool ready_ = false;
  bool renegotiationRequested_ = false;
  PendingTlsOutput pendingOutput_;
};

bool OpenSslTlsSession::Handshake(IByteStreamTransport* transport, const TlsClientOptions& options,
                                  std::string& error) {
  Reset();
  InitOpenSslOnce();
  ERR_clear_error();
  const std::string target = options.serverName.empty() ? kDefaultServerName : options.serverName;
  if (!CreateContext(options, error) || !CreateConnection(target, error)) {
    return false;
  }

  const char* failurePrefix = "InitializeSecurityContext(initial) failed: ";
  std::vector<uint8_t> work(kWorkBufferSize);
  for (bool first = true;; first = false) {
    if (!first) {
      failurePrefix = "InitializeSecurityContext(loop) failed: ";
      int n = transport->Read(work.data(), work.size(), options.handshakeReadTimeoutMs);
      if (n == 0) {
        error = "TLS handshake timeout";
        return false;
      }
      if (n < 0) {
        error = "TLS handshake transport read failed";
        return false;
      }
      BIO_write(networkIn_, work.data(), n);
    }
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    // Taken before the transport runs, which may use OpenSSL itself.
    const int sslError = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    const std::string reason =
        sslError == SSL_ERROR_NONE || sslError == SSL_ERROR_WANT_READ ? "" : FailureReason(rc);
    // Before the result is looked at: an alert that comes with a failure goes out too.
    if (!Flush(transport)) {
      error = "TLS handshake transport write failed";
      return false;
    }
    if (sslError == SSL_ERROR_NONE) {
      break;
    }
    if (sslError != SSL_ERROR_WANT_READ) {
      error = failurePrefix + reason;
      return false;
    }
  }
  // Bytes after the server's last handshake message stay in networkIn_ for Read.
  ready_ = true;
  return true;
}

bool OpenSslTlsSession::CreateContext(const TlsClientOptions& options, std::string& error) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION) == 1;
  if (ok) {
    // A TLS 1.2 HelloRequest is refused; Read reports it (see OnProtocolMessage).
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);
    verifyPeer_ = options.verifyPeer;
    if (verifyPeer_) {
      // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
      ok = SSL_CTX_set_default_verify_paths(ctx_) == 1;
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
  }
  if (!ok) {
    error = "AcquireCredentialsHandle failed: " + FailureReason(0);
  }
  return ok;
}

bool OpenSslTlsSession::CreateConnection(const std::string& target, std::string& error) {
  ssl_ = SSL_new(ctx_);
  bool ok = ssl_ != nullptr;
  if (ok) {
    networkIn_ = BIO_new(BIO_s_mem());
    networkOut_ = BIO_new(BIO_s_mem());
    ok = networkIn_ != nullptr && networkOut_ != nullptr;
  }
  if (ok) {
    // An empty input BIO means "wait for the transport", not end of stream.
    BIO_set_mem_eof_return(networkIn_, -1);
    SSL_set_bio(ssl_, networkIn_, networkOut_);
    SSL_set_connect_state(ssl_);
    SSL_set_msg_callback(ssl_, &OpenSslTlsSession::OnProtocolMessage);
    SSL_set_msg_callback_arg(ssl_, this);
    const bool isAddress = IsIpAddress(target);
    // SNI carries host names only; an address is never sent as one.
    if (!isAddress) {
      ok = SSL_set_tlsext_host_name(ssl_, target.c_str()) == 1;
    }
    if (ok && verifyPeer_) {
      ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.c_str()) == 1
                     : SSL_set1_host(ssl_, target.c_str()) == 1;
    }
  } else {
    // Not yet owned by ssl_.
    BIO_free(networkIn_);
    BIO_free(networkOut_);
    networkIn_ = networkOut_ = nullptr;
  }
  if (!ok) {
    error = "InitializeSecurityContext(initial) failed: " + FailureReason(0);
  }
  return ok;
}

bool OpenSslTlsSession::Write(IByteStreamTransport* transport, const uint8_t* data, size_t length,
                              std::string& error) {
  if (!ready_) {
    error = "TLS session not initialized";
    return false;
  }
  for (size_t offset = 0; offset < length;) {
    const int piece = static_cast<int>(std::min(length - offset, kMaxRecordPlaintext));
    ERR_clear_error();
    // A memory BIO never blocks, so SSL_write takes the whole piece as one record.
    int rc = SSL_write(ssl_, data + offset, piece);
    if (rc != piece) {
      error = "EncryptMessage failed: " + FailureReason(rc);
      return false;
    }
    if (!Flush(transport)) {
      error = "TLS transport write failed";
      return false;
    }
    offset += static_cast<size_t>(piece);
  }
  return true;
}

int OpenSslTlsSession::Read(IByteStreamTransport* transport, uint8_t* buffer, size_t capacity,
                            int timeoutMs, std::string& error) {
  if (!ready_) {
    error = "TLS session not initialized";
    return -1;
  }
  if (capacity == 0) {
    return 0;
  }
  const int want = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
  std::vector<uint8_t> work;
  for (;;) {
    // SSL_read returns what is left of the current record before it decrypts
    // the next one, and at most one record's data per call.
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, want);
    const int sslError = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    const bool failed = sslError != SSL_ERROR_NONE && sslError != SSL_ERROR_WANT_READ &&
                        sslError != SSL_ERROR_ZERO_RETURN;
    const std::string reason = failed ? FailureReason(n) : "";
    ERR_clear_error();
    // Alerts the read produced; a transport that cannot write now (the
    // bridge's pump) gets them before the next Write's records.
    Flush(transport);
    if (renegotiationRequested_) {
      error = "TLS renegotiation is not supported";
      return -1;
    }
    if (n > 0) {
      return n;
    }
    if (sslError == SSL_ERROR_ZERO_RETURN) {
      return 0;  // close_notify: the peer ended the session
    }
    if (failed) {
      error = "DecryptMessage failed: " + reason;
      return -1;
    }
    if (work.empty()) {
      work.resize(kWorkBufferSize);
    }
    int got = transport->Read(work.data(), work.size(), timeoutMs);
    if (got <= 0) {
      return got;
    }
    BIO_write(networkIn_, work.data(), got);
  }
}

void OpenSslTlsSession::Reset() {
  SSL_free(ssl_);  // frees both BIOs
  SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  networkIn_ = networkOut_ = nullptr;
  verifyPeer_ = false;
  ready_ = false;
  renegotiationRequested_ = false;
  pendingOutput_.Clear();
}

bool OpenSslTlsSession::Flush(IByteStreamTransport* transport) {
  const size_t pending = BIO_ctrl_pending(networkOut_);
  if (pending > 0) {
    std::vector<uint8_t> bytes(pending);
    const int n = BIO_read(networkOut_, bytes.data(), static_cast<int>(pending));
    pendingOutput_.Append(bytes.data(), static_cast<size_t>(std::max(n, 0)));
  }
  return pendingOutput_.Flush(transport);
}

std::string OpenSslTlsSession::FailureReason(int rc) {
  std::string reason;
  const unsigned long code = ERR_get_error();  // the first one queued
  if (code != 0) {
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  if (ssl_ != nullptr && verifyPeer_) {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      reason += reason.empty() ? "" : " ";
      reason += std::string("(") + X509_verify_cert_error_string(verify) + ")";
    }
  }
  if (reason.empty()) {
    const int sslError = ssl_ != nullptr ? SSL_get_error(ssl_, rc) : SSL_ERROR_SSL;
    reason = sslError == SSL_ERROR_SYSCALL ? "unexpected end of the TLS stream"
                                           : "SSL error " + std::to_string(sslError);
  }
  ERR_clear_error();
  return reason;
}

void OpenSslTlsSession::OnProtocolMessage(int writeP, int /*version*/, int contentType,
                                          const void* buf, size_t len, SSL* /*ssl*/, void* arg) {
  auto* self = static_cast<OpenSslTlsSession*>(arg);
  // After the handshake a client can receive a HelloRequest only as a
  // renegotiation request (TLS 1.2); TLS 1.3 post-handshake messages such
  // as KeyUpdate and NewSessionTicket are normal traffic.
  if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 0 && self->ready_ &&
      static_cast<const uint8_t*>(buf)[0] == SSL3_MT_HELLO_REQUEST) {
    self->renegotiationRequested_ = true;
  }
}

std::unique_ptr<TlsSession> CreateTlsSession() { return std::make_unique<OpenSslTlsSession>(); }

}  // namespace serialbridge

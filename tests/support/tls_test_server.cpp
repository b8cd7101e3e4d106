/*
 * Runs an OpenSSL server session over two memory BIOs. Client ciphertext goes into one, Pump()
 * advances the handshake and moves decrypted data to plaintext_, and what OpenSSL writes gathers
 * in the other until TakeCiphertext() collects it. Setup errors abort the process; later ones
 * return false with a text in lastError_. The thread's OpenSSL error queue is cleared before calls
 * judged by SSL_get_error, because a stale entry would turn a plain "wants more input" into a
 * failure.
 */
#include "tests/support/tls_test_server.h"

#include "tests/support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// SSL_free also frees both BIOs once SSL_set_bio has handed them over. The context is reference
// counted, and both free functions accept null.
struct TlsTestServer::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // client -> server ciphertext; owned by ssl
  BIO* out = nullptr;  // server -> client ciphertext; owned by ssl

  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

namespace {

[[noreturn]] void SetupFailed(const char* what) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
  std::fprintf(stderr, "TlsTestServer: %s failed: %s\n", what, reason);
  std::abort();
}

// Expects the server's own certificate first in the text, then its chain. The context takes its
// own references to certificate and key, so both are freed here.
bool LoadIdentity(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
  // Any further certificates in the text form the chain.
  while (ok) {
    X509* extra = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    if (extra == nullptr) {
      ERR_clear_error();  // the end of the text
      break;
    }
    // The "add0" form takes over the chain certificate on success, so it is not freed here.
    ok = SSL_CTX_add0_chain_cert(ctx, extra) == 1;
  }
  X509_free(cert);
  BIO_free(certBio);

  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // Checking the pair catches a key that does not belong to the certificate now, not in the middle
  // of a handshake.
  ok = ok && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
       SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  return ok;
}

}  // namespace

TlsTestServer::TlsTestServer(const TlsTestServerOptions& options) : impl_(new Impl) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) SetupFailed("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl_->ctx, options.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION);
  // Clients that refuse renegotiation must get the request all the same.
  SSL_CTX_clear_options(impl_->ctx, SSL_OP_NO_RENEGOTIATION);

  // One missing text is enough to fall back for both: a given certificate with an empty key uses
  // the test pair, so the two sources are never mixed.
  const bool useDefault = options.certPem.empty() || options.keyPem.empty();
  const std::string& certPem = useDefault ? GetTestCertificates().certPem : options.certPem;
  const std::string& keyPem = useDefault ? GetTestCertificates().keyPem : options.keyPem;
  if (!LoadIdentity(impl_->ctx, certPem, keyPem)) SetupFailed("loading the certificate");

  impl_->ssl = SSL_new(impl_->ctx);
  impl_->in = BIO_new(BIO_s_mem());
  impl_->out = BIO_new(BIO_s_mem());
  if (impl_->ssl == nullptr || impl_->in == nullptr || impl_->out == nullptr) {
    SetupFailed("SSL_new");
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(impl_->in, -1);
  // From here on the session owns both BIOs.
  SSL_set_bio(impl_->ssl, impl_->in, impl_->out);
  SSL_set_accept_state(impl_->ssl);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
TlsTestServer::~TlsTestServer() = default;

void TlsTestServer::Fail(const char* what) {
  char reason[256] = {};
  unsigned long code = ERR_get_error();
  if (code != 0) {
    ERR_error_string_n(code, reason, sizeof(reason));
  }
  lastError_ = std::string(what) + ": " + (code != 0 ? reason : "no OpenSSL reason");
  ERR_clear_error();
}

// True means no error, not that the handshake is done: waiting for more client bytes counts as
// success. When the handshake finishes in this call, reading goes on at once, since the same input
// may already hold application data.
bool TlsTestServer::Pump() {
  SSL* ssl = impl_->ssl;
  if (!SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc != 1) {
      int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ) return true;
      Fail("handshake");
      return false;
    }
  }
  uint8_t chunk[16384];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, chunk, sizeof(chunk));
    if (n > 0) {
      plaintext_.insert(plaintext_.end(), chunk, chunk + n);
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ) return true;
    // The client's close_notify is a normal end, so it sets a flag and is not reported as an
    // error.
    if (err == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      return true;
    }
    Fail("read");
    return false;
  }
}

// An empty feed skips the write and just pumps again.
bool TlsTestServer::FeedCiphertext(const uint8_t* data, size_t length) {
  if (length > 0 && BIO_write(impl_->in, data, static_cast<int>(length)) != static_cast<int>(length)) {
    Fail("BIO_write");
    return false;
  }
  return Pump();
}

bool TlsTestServer::Send(const uint8_t* data, size_t length) {
  if (!HandshakeDone()) {
    lastError_ = "handshake not complete";
    return false;
  }
  // One SSL_write per record, so a test knows how many records it sent.
  size_t offset = 0;
  // Cuts the data at the TLS limit of 16384 plaintext bytes per record: 40000 bytes become pieces
  // of 16384, 16384 and 7232.
  while (offset < length) {
    size_t piece = std::min<size_t>(length - offset, 16384);
    ERR_clear_error();
    if (SSL_write(impl_->ssl, data + offset, static_cast<int>(piece)) != static_cast<int>(piece)) {
      Fail("write");
      return false;
    }
    offset += piece;
  }
  return true;
}

bool TlsTestServer::RequestRenegotiation() {
  if (!HandshakeDone() || SSL_version(impl_->ssl) != TLS1_2_VERSION) {
    lastError_ = "renegotiation needs a completed TLS 1.2 handshake";
    return false;
  }
  ERR_clear_error();
  if (SSL_renegotiate(impl_->ssl) != 1) {
    Fail("SSL_renegotiate");
    return false;
  }
  // Writes the HelloRequest; the reply the client never sends is not awaited.
  int rc = SSL_do_handshake(impl_->ssl);
  if (rc != 1 && SSL_get_error(impl_->ssl, rc) != SSL_ERROR_WANT_READ) {
    Fail("HelloRequest");
    return false;
  }
  return true;
}

bool TlsTestServer::RequestKeyUpdate() {
  if (!HandshakeDone() || SSL_version(impl_->ssl) != TLS1_3_VERSION) {
    lastError_ = "a key update needs a completed TLS 1.3 handshake";
    return false;
  }
  ERR_clear_error();
  // SSL_key_update only schedules the message; SSL_do_handshake writes it.
  if (SSL_key_update(impl_->ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(impl_->ssl) != 1) {
    Fail("KeyUpdate");
    return false;
  }
  return true;
}

bool TlsTestServer::SendCloseNotify() {
  ERR_clear_error();
  // 0 means our close_notify went out and the client's has not arrived, 1 that both have; only a
  // negative result is a failure.
  if (SSL_shutdown(impl_->ssl) < 0) {
    Fail("SSL_shutdown");
    return false;
  }
  return true;
}

std::vector<uint8_t> TlsTestServer::TakeCiphertext() {
  // Reading drains the BIO, so a second call returns nothing until the server writes again.
  std::vector<uint8_t> bytes(BIO_ctrl_pending(impl_->out));
  if (!bytes.empty()) {
    int n = BIO_read(impl_->out, bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return bytes;
}

std::vector<uint8_t> TlsTestServer::TakePlaintext() {
  std::vector<uint8_t> bytes;
  bytes.swap(plaintext_);
  return bytes;
}

bool TlsTestServer::HandshakeDone() const { return SSL_is_init_finished(impl_->ssl) == 1; }

std::string TlsTestServer::ProtocolVersion() const {
  return HandshakeDone() ? SSL_get_version(impl_->ssl) : "unknown";
}

std::string TlsTestServer::RequestedServerName() const {
  const char* name = SSL_get_servername(impl_->ssl, TLSEXT_NAMETYPE_host_name);
  // OpenSSL returns null when there is no name, which std::string must not be built from.
  return name != nullptr ? name : "";
}

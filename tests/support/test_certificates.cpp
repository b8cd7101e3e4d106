/*
 * Builds a P-256 CA and a server certificate signed by it, and hands them out both as PEM text and
 * as files. Each certificate goes through key, fields, extensions and then signature, in that
 * order, because the signature covers what was set before it. The CA has to be complete first,
 * since the server certificate takes its issuer name and key identifier from it. A failed check
 * ends the process through Die().
 */
#include "tests/support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Certificates are fixtures: a failure here leaves no test able to run.
[[noreturn]] void Die(const char* what) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
  std::fprintf(stderr, "test certificates: %s failed: %s\n", what, reason);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// and "keyid:always" is read from the issuer. The public key must therefore be set before this is
// called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, value);
  // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it at
  // the end.
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed.
X509Ptr NewCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Backdated an hour so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Ten years of 365 days are 315,360,000 seconds, which still fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  // This points into the certificate, so the entries change it in place and there is nothing to
  // free.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vantrel Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // The subject must be filled in by now: a self-signed certificate copies its own name as issuer,
  // the server certificate copies the CA's.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
        "X509_set_issuer_name");
  return cert;
}

// Must come last for a certificate, as later changes would not match the signature. X509_sign
// returns the signature's length, hence the test for more than 0.
void Sign(X509* cert, EVP_PKEY* key) {
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
}

template <typename Writer>
std::string PemText(Writer write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  Check(static_cast<bool>(out), path.c_str());
}

TestCertificates Generate() {
  TestCertificates result;

  PkeyPtr caKey = NewKey();
  X509Ptr ca = NewCertificate(caKey.get(), "Vantrel Test CA", 1, nullptr);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is made, whose authority key identifier is taken from
  // this one.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Sign(ca.get(), caKey.get());

  PkeyPtr serverKey = NewKey();
  X509Ptr server = NewCertificate(serverKey.get(), "localhost", 2, ca.get());
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_subject_alt_name,
               "DNS:localhost,DNS:camera.local,IP:127.0.0.1");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Sign(server.get(), caKey.get());

  result.caPem = PemText([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  result.certPem = PemText([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  result.keyPem = PemText([&](BIO* b) {
    // No cipher and no password: the key is written unencrypted, so it loads without a prompt.
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/vantrel-certs-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern holds the real folder name
  // afterwards.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  result.directory = pattern;
  result.caFile = result.directory + "/ca.pem";
  result.certFile = result.directory + "/server.pem";
  result.keyFile = result.directory + "/server.key";
  WriteFile(result.caFile, result.caPem);
  WriteFile(result.certFile, result.certPem);
  WriteFile(result.keyFile, result.keyPem);
  return result;
}

}  // namespace

const TestCertificates& GetTestCertificates() {
  static const TestCertificates certificates = Generate();
  return certificates;
}

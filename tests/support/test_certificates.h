#pragma once
// Certificates made by the tests themselves: a CA and a server certificate
// signed by it for the names "localhost", "camera.local" and the address
// 127.0.0.1. Generated once per process with OpenSSL and written as PEM files
// into a fresh temporary folder.

#include <string>

struct TestCertificates {
  std::string caPem, certPem, keyPem;
  std::string caFile, certFile, keyFile;  // absolute paths of the PEM files
  std::string directory;
};

const TestCertificates& GetTestCertificates();

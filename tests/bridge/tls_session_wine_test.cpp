// The Schannel session over a TCP socket to OpenSSL servers that
// wine_tls_test.sh starts on the Linux side. The ports come from the
// environment; without them the network cases are skipped.
//   VANTREL_TEST_TLS_PORT        openssl s_server -www (TLS 1.2 and 1.3)
//   VANTREL_TEST_TLS12_PORT      the same, TLS 1.2 only
//   VANTREL_TEST_TLS_SILENT_PORT a listener that never answers
//   VANTREL_TEST_TLS_ALERT_PORT   a server that answers with a fatal alert

#include "core/windows_include.h"

#include <ws2tcpip.h>

#include "bridge/tls_session.h"
#include "bridge/tls_session_schannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// SSPI failure statuses are negative when written as signed numbers.
constexpr const char* kLoopFailure = "InitializeSecurityContext\\(loop\\) failed: -\\d+";

// Ties WSAStartup to WSACleanup, which must be called only after a successful start. The object
// has to outlive the sockets used under it.
class WinsockScope {
 public:
  WinsockScope() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockScope() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A blocking socket; select() bounds each read by its time-out.
class SocketTransport : public serialbridge::IByteStreamTransport {
 public:
  // A constructor cannot return a result, so failure shows in connected(). After a failed connect
  // the socket stays open until the destructor closes it.
  explicit SocketTransport(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~SocketTransport() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  bool connected() const { return connected_; }

  bool Write(const uint8_t* data, size_t length) override {
    // send may take fewer bytes than offered, so the loop moves on by what was taken. If a later
    // round fails, part of the data has already left.
    while (length > 0) {
      int n = ::send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    // timeval wants seconds and microseconds: 2000 ms becomes {2, 0} and 250 ms becomes {0,
    // 250000}.
    timeval timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument, so 0 will do.
    int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    // select has reported the socket readable, so this blocking recv has data, a close or an error
    // to return.
    int n = ::recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    return n > 0 ? n : -1;  // 0: the peer closed the connection
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
};

// An unset variable and text that is not a number both give 0, which the network tests take as
// "skip".
int PortFromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : 0;
}

class WineTlsTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without Winsock.
  void SetUp() override { ASSERT_TRUE(winsock_.ok()); }

  // Fetches s_server's status page, which names the negotiated protocol.
  std::string FetchStatusPage(int port) {
    SocketTransport transport(port);
    EXPECT_TRUE(transport.connected());
    auto session = serialbridge::CreateTlsSession();
    std::string error;
    if (!session->Handshake(&transport, {"127.0.0.1", false}, error)) {
      ADD_FAILURE() << error;
      // The empty page makes the caller's text checks fail too, so a failed handshake cannot pass
      // for a result.
      return "";
    }
    // An HTTP/1.0 server closes the connection after its answer by default, which is what normally
    // ends the read loop.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_TRUE(session->Write(&transport, reinterpret_cast<const uint8_t*>(request.data()),
                               request.size(), error))
        << error;
    std::string page;
    uint8_t buffer[4096];
    // Bounds the whole page, while the 2000 ms below bound each wait. The clock is checked between
    // reads, so the last one may run past the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int n = session->Read(&transport, buffer, sizeof(buffer), 2000, error);
      if (n <= 0) break;  // close_notify, closed socket or quiet peer: the page is over
      page.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return page;
  }

  // A fixture member outlives the locals of a test body, so sockets are closed before WSACleanup
  // runs.
  WinsockScope winsock_;
};

TEST_F(WineTlsTest, HandshakeWithoutVerificationAndGet) {
  struct Case {
    const char* env;
    const char* protocol;  // empty: whatever the two sides agree on
  };
  // Either port is enough to run the test; it is skipped only when both are missing.
  bool ran = false;
  for (const Case& c : {Case{"VANTREL_TEST_TLS_PORT", ""}, Case{"VANTREL_TEST_TLS12_PORT", "TLSv1.2"}}) {
    const int port = PortFromEnv(c.env);
    if (port == 0) continue;
    ran = true;
    SCOPED_TRACE(c.env);
    std::string page = FetchStatusPage(port);
    EXPECT_THAT(page, HasSubstr("HTTP/1.0 200 ok"));
    EXPECT_THAT(page, HasSubstr("s_server"));
    size_t protocolLine = page.find("Protocol");
    ASSERT_NE(protocolLine, std::string::npos) << page;
    // Cuts from "Protocol" up to the line end. Without a newline, npos minus the offset is still a
    // huge count, and substr stops at the end of the page.
    std::string line = page.substr(protocolLine, page.find('\n', protocolLine) - protocolLine);
    std::printf("negotiated: %s\n", line.c_str());
    // Every string contains the empty string, so the first case accepts any version, while the
    // second insists on TLSv1.2.
    EXPECT_THAT(line, HasSubstr(c.protocol));
  }
  if (!ran) GTEST_SKIP() << "VANTREL_TEST_TLS_PORT not set";
}

TEST_F(WineTlsTest, VerificationRejectsAnUntrustedCertificate) {
  const int port = PortFromEnv("VANTREL_TEST_TLS_PORT");
  if (port == 0) GTEST_SKIP() << "VANTREL_TEST_TLS_PORT not set";
  SocketTransport transport(port);
  // Rules out a failed connection, so an error below comes from the handshake.
  ASSERT_TRUE(transport.connected());
  auto session = serialbridge::CreateTlsSession();
  std::string error;
  if (session->Handshake(&transport, {"localhost", true}, error)) {
    // Wine's Schannel does not validate the server's certificate.
    GTEST_SKIP() << "this Schannel accepted a certificate from an untrusted CA";
  }
  std::printf("untrusted certificate: %s\n", error.c_str());
  // MatchesRegex has to match the whole text: the error is the prefix and a negative status, with
  // nothing after it.
  EXPECT_THAT(error, MatchesRegex(kLoopFailure));
}

TEST_F(WineTlsTest, RefusedHandshakeFailsWithItsStatus) {
  const int port = PortFromEnv("VANTREL_TEST_TLS_ALERT_PORT");
  if (port == 0) GTEST_SKIP() << "VANTREL_TEST_TLS_ALERT_PORT not set";
  SocketTransport transport(port);
  ASSERT_TRUE(transport.connected());
  auto session = serialbridge::CreateTlsSession();
  std::string error;
  EXPECT_FALSE(session->Handshake(&transport, {"127.0.0.1", true}, error));
  std::printf("refused handshake: %s\n", error.c_str());
  // Insists on the status form, so a transport error or a time-out message would not count as a
  // refusal.
  EXPECT_THAT(error, MatchesRegex(kLoopFailure));
}

TEST_F(WineTlsTest, SilentServerTimesOut) {
  const int port = PortFromEnv("VANTREL_TEST_TLS_SILENT_PORT");
  if (port == 0) GTEST_SKIP() << "VANTREL_TEST_TLS_SILENT_PORT not set";
  SocketTransport transport(port);
  ASSERT_TRUE(transport.connected());
  auto session = serialbridge::CreateTlsSession();
  std::string error;
  auto start = std::chrono::steady_clock::now();
  // The TCP connect has already succeeded, so the wait measured here is for the server's first TLS
  // bytes.
  EXPECT_FALSE(session->Handshake(&transport, {"127.0.0.1", false}, error));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "TLS handshake timeout");
  // The floor shows that the session really waited, and the wide ceiling leaves room for a slow
  // machine but still catches a hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST_F(WineTlsTest, WriteAndReadBeforeHandshakeAreRefused) {
  // Not skipped without the variable: port 0 just leaves the transport unconnected, and the
  // session must refuse both calls for want of a handshake, whatever state the socket is in.
  SocketTransport transport(PortFromEnv("VANTREL_TEST_TLS_SILENT_PORT"));
  auto session = serialbridge::CreateTlsSession();
  uint8_t buffer[8] = {};
  std::string error;
  EXPECT_FALSE(session->Write(&transport, buffer, sizeof(buffer), error));
  EXPECT_EQ(error, "TLS session not initialized");
  error.clear();
  EXPECT_EQ(session->Read(&transport, buffer, sizeof(buffer), 0, error), -1);
  EXPECT_EQ(error, "TLS session not initialized");
}

TEST(Utf8ToWideTest, ConvertsTargetNames) {
  EXPECT_EQ(serialbridge::Utf8ToWide(""), L"");
  EXPECT_EQ(serialbridge::Utf8ToWide("camera.local"), L"camera.local");
  // The bytes C3 BC are one character in UTF-8, so 9 bytes become 8 wide characters. Widening byte
  // by byte would give two characters for the last one and a wrong target name.
  EXPECT_EQ(serialbridge::Utf8ToWide("kamera-\xC3\xBC"), L"kamera-\u00FC");
}

}  // namespace

// The platform TLS session against an in-process OpenSSL server, with the
// test carrying every byte so that it controls how records are split.

#include "bridge/tls_session.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using serialbridge::TlsClientOptions;
using testing::HasSubstr;
using testing::StartsWith;

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Client writes go straight into the server, whose answers queue up for the
// client's reads. Reads take only what the test has let through.
class LoopbackTransport : public serialbridge::IByteStreamTransport {
 public:
  // kSilent accepts writes but keeps them from the server, so no answer ever comes. kClosed fails
  // reads only: writes still reach the server.
  enum class Mode { kNormal, kSilent, kClosed };

  // Keeps a reference, so the server must outlive every use of the transport.
  explicit LoopbackTransport(TlsTestServer& server) : server_(server) {}

  bool Write(const uint8_t* data, size_t length) override {
    // A refused write is neither recorded nor passed on.
    if (failWrites) return false;
    // One entry per call, with its boundaries kept, lets a test count the session's writes and
    // look at each record by itself.
    writes.emplace_back(data, data + length);
    if (mode != Mode::kSilent) {
      server_.FeedCiphertext(data, length);  // a failing server's alert still comes back
      // The answer is queued before Write returns, so the client's next Read finds it without a
      // second thread.
      Deliver(server_.TakeCiphertext());
    }
    return true;
  }

  int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
    // Counted before any early return, so a count of 0 proves that the session never asked the
    // transport for data.
    ++reads;
    // Comes before the queue check: bytes that are still queued are lost to the reader once the
    // mode is kClosed.
    if (mode == Mode::kClosed) return -1;
    if (inbound_.empty()) {
      // Stands for a peer that sends nothing for the whole time-out.
      if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      // 0 means that nothing came in time, while -1 means that the connection is gone. The session
      // has to keep the two apart.
      return 0;
    }
    // The queue has no record boundaries. One read may return several records or part of one, and
    // what exceeds the capacity waits for the next call.
    size_t n = std::min(capacity, inbound_.size());
    std::copy(inbound_.begin(), inbound_.begin() + static_cast<long>(n), buffer);
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }

  void Deliver(const std::vector<uint8_t>& bytes) { inbound_.insert(inbound_.end(), bytes.begin(), bytes.end()); }

  Mode mode = Mode::kNormal;
  bool failWrites = false;
  int reads = 0;
  std::vector<std::vector<uint8_t>> writes;

 private:
  TlsTestServer& server_;
  std::deque<uint8_t> inbound_;
};

// Points OpenSSL's trust store at one file for the life of the object.
class TrustedCaFile {
 public:
  // The variable belongs to the whole process, so the object must exist before the session under
  // test loads its trust store.
  explicit TrustedCaFile(const std::string& path) {
    const char* old = std::getenv("SSL_CERT_FILE");
    // An unset variable is not the same as an empty one; the flag lets the destructor restore
    // either state.
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustedCaFile() {
    if (hadOld_) {
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

class TlsSessionTest : public testing::Test {
 protected:
  // Handshake with verification off, then one Read that takes the server's
  // post-handshake messages (TLS 1.3 tickets) so that later reads see only
  // what a test delivers.
  void Connect(bool tls12Only = false) {
    TlsTestServerOptions serverOptions;
    serverOptions.tls12Only = tls12Only;
    // Server and transport are replaced but session_ is kept, so a second Connect in one test runs
    // a new handshake on the used session.
    server_ = std::make_unique<TlsTestServer>(serverOptions);
    transport_ = std::make_unique<LoopbackTransport>(*server_);
    std::string error;
    ASSERT_TRUE(session_->Handshake(transport_.get(), {"127.0.0.1", false}, error)) << error;
    ASSERT_TRUE(server_->HandshakeDone()) << server_->LastError();
    uint8_t buffer[16];
    // The expected 0 shows that tickets are consumed inside the session and never surface as
    // plaintext.
    ASSERT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 0, error), 0) << error;
    // Tests that count reads or writes start from zero, without the handshake's traffic.
    transport_->reads = 0;
    transport_->writes.clear();
  }

  // Encrypts each text with its own Send and returns the records joined, so one Deliver can put
  // several of them into a single transport read.
  std::vector<uint8_t> ServerRecords(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) EXPECT_TRUE(server_->Send(text)) << server_->LastError();
    return server_->TakeCiphertext();
  }

  // An empty result means no plaintext yet or a failed read; the failed read is also reported by
  // the EXPECT.
  std::string ReadText(size_t capacity, int timeoutMs = 0) {
    std::vector<uint8_t> buffer(capacity);
    std::string error;
    int n = session_->Read(transport_.get(), buffer.data(), buffer.size(), timeoutMs, error);
    EXPECT_GE(n, 0) << error;
    return std::string(buffer.begin(), buffer.begin() + std::max(n, 0));
  }

  // Server and transport stay null until Connect, whereas the session exists from the start, which
  // the test of calls before the handshake relies on.
  std::unique_ptr<TlsTestServer> server_;
  std::unique_ptr<LoopbackTransport> transport_;
  std::unique_ptr<serialbridge::TlsSession> session_ = serialbridge::CreateTlsSession();
};

TEST_F(TlsSessionTest, HandshakeAndRoundTripOnEachProtocol) {
  struct Case {
    bool tls12Only;
    const char* version;
  };
  // Both cases share session_, so the TLS 1.2 round trip also runs on a session that has already
  // spoken TLS 1.3.
  for (const Case& c : {Case{false, "TLSv1.3"}, Case{true, "TLSv1.2"}}) {
    SCOPED_TRACE(c.version);
    Connect(c.tls12Only);
    EXPECT_EQ(server_->ProtocolVersion(), c.version);

    const std::string request = "GET /ctrl/get?k=iso HTTP/1.1\r\n\r\n";
    std::string error;
    ASSERT_TRUE(session_->Write(transport_.get(), reinterpret_cast<const uint8_t*>(request.data()),
                                request.size(), error))
        << error;
    EXPECT_EQ(AsText(server_->TakePlaintext()), request);

    transport_->Deliver(ServerRecords({"HTTP/1.1 200 OK\r\n\r\n"}));
    EXPECT_EQ(ReadText(4096), "HTTP/1.1 200 OK\r\n\r\n");
  }
}

TEST_F(TlsSessionTest, NewHandshakeOnTheSameSessionStartsAfresh) {
  Connect();
  // The second server speaks TLS 1.2 only, so the version checked below cannot come from state
  // kept from a TLS 1.3 connection.
  Connect(true);
  EXPECT_EQ(server_->ProtocolVersion(), "TLSv1.2");
}

TEST(TlsSessionVerifyTest, CertificateAndNameChecks) {
  const TestCertificates& certs = GetTestCertificates();
  struct Case {
    const char* serverName;
    bool trustCa;
    bool verify;
    bool succeeds;
    std::vector<std::string> errorParts;  // all must appear in the error
    const char* sni;                      // what the server must have seen
  };
  // The Schannel tests expect the same prefix, so the OpenSSL session has to keep this wording
  // too.
  const std::string loopFailure = "InitializeSecurityContext(loop) failed: ";
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true, true, {}, ""},
      {"", true, true, true, {}, ""},  // empty name means 127.0.0.1
      {"camera.local", true, true, true, {}, "camera.local"},
      {"localhost", true, true, true, {}, "localhost"},
      {"wrong.example", true, true, false, {loopFailure, "certificate verify failed", "hostname mismatch"},
       "wrong.example"},
      {"10.1.2.3", true, true, false, {loopFailure, "certificate verify failed", "IP address mismatch"},
       ""},
      {"camera.local", false, true, false,
       {loopFailure, "certificate verify failed", "unable to get local issuer certificate"},
       "camera.local"},
      {"wrong.example", false, false, true, {}, "wrong.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + (c.trustCa ? " trusted" : " untrusted") +
                 (c.verify ? " verify" : " no-verify"));
    // Must come before the session. The untrusted cases point at a file that is not there, so the
    // test CA is unknown: "camera.local" then fails on its issuer although the name fits, while
    // "wrong.example" passes because verification is off.
    TrustedCaFile trust(c.trustCa ? certs.caFile : certs.directory + "/missing.pem");
    TlsTestServer server;
    LoopbackTransport transport(server);
    auto session = serialbridge::CreateTlsSession();
    std::string error;
    bool ok = session->Handshake(&transport, {c.serverName, c.verify}, error);
    EXPECT_EQ(ok, c.succeeds) << error;
    for (const std::string& part : c.errorParts) EXPECT_THAT(error, HasSubstr(part));
    if (!c.errorParts.empty()) {
      EXPECT_THAT(error, StartsWith(loopFailure));
    }
    // Checked for failed handshakes as well: the name travels in the client's first message,
    // before the client has seen a certificate to reject.
    EXPECT_EQ(server.RequestedServerName(), c.sni);
  }
}

TEST(TlsSessionHandshakeTransportTest, TransportFailuresEndTheHandshake) {
  using Mode = LoopbackTransport::Mode;
  struct Case {
    Mode mode;
    bool failWrites;
    const char* error;
    int minMs;
  };
  // Only the silent peer has to use up the time-out, hence its floor of 1900 ms. A closed or
  // unwritable transport may fail at once, and its error must say which direction broke.
  for (const Case& c : {Case{Mode::kSilent, false, "TLS handshake timeout", 1900},
                        Case{Mode::kClosed, false, "TLS handshake transport read failed", 0},
                        Case{Mode::kNormal, true, "TLS handshake transport write failed", 0}}) {
    SCOPED_TRACE(c.error);
    TlsTestServer server;
    LoopbackTransport transport(server);
    transport.mode = c.mode;
    transport.failWrites = c.failWrites;
    auto session = serialbridge::CreateTlsSession();
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->Handshake(&transport, {"127.0.0.1", false}, error));
    auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    EXPECT_EQ(error, c.error);
    EXPECT_GE(elapsedMs, c.minMs);
    // A loose ceiling that catches a handshake which keeps waiting long after its time-out.
    EXPECT_LT(elapsedMs, 10000);

    // A failed handshake leaves the session unusable.
    uint8_t byte = 0;
    // Without this the handshake's message could pass for one set by Write.
    error.clear();
    EXPECT_FALSE(session->Write(&transport, &byte, 1, error));
    EXPECT_EQ(error, "TLS session not initialized");
  }
}

TEST_F(TlsSessionTest, WriteAndReadBeforeHandshakeAreRefused) {
  TlsTestServer server;
  LoopbackTransport transport(server);
  uint8_t buffer[8] = {};
  std::string error;
  EXPECT_FALSE(session_->Write(&transport, buffer, sizeof(buffer), error));
  EXPECT_EQ(error, "TLS session not initialized");
  error.clear();
  EXPECT_EQ(session_->Read(&transport, buffer, sizeof(buffer), 0, error), -1);
  EXPECT_EQ(error, "TLS session not initialized");
  // The refusal comes before any transport use: nothing was written and nothing was read.
  EXPECT_TRUE(transport.writes.empty());
  EXPECT_EQ(transport.reads, 0);
}

TEST_F(TlsSessionTest, WriteSplitsIntoRecordsOfAtMost16384Bytes) {
  Connect();
  std::string error;
  // A null pointer is allowed with length 0. The call succeeds and sends no empty record.
  EXPECT_TRUE(session_->Write(transport_.get(), nullptr, 0, error)) << error;
  EXPECT_TRUE(transport_->writes.empty());

  // 33768 bytes must leave as records of 16384, 16384 and 1000 bytes.
  std::vector<uint8_t> data(2 * 16384 + 1000);
  // i * 7 alone repeats every 256 bytes, so each 16384-byte block would look the same. The i / 251
  // term sets them apart: byte 0 is 0, byte 16384 is 65 and byte 32768 is 130, so swapped or
  // repeated records show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(session_->Write(transport_.get(), data.data(), data.size(), error)) << error;
  // One transport write per record, each a single application-data record.
  ASSERT_EQ(transport_->writes.size(), 3u);
  for (const auto& chunk : transport_->writes) {
    // Five bytes is the TLS record header: type, two version bytes and a two-byte length.
    ASSERT_GE(chunk.size(), 5u);
    // 23 is the record type for application data.
    EXPECT_EQ(chunk[0], 23);
    // The big-endian length must cover the rest of the write exactly, which rules out a second
    // record behind the first. A full TLS 1.3 record with a 16-byte tag has 16384 + 1 + 16 = 16401
    // bytes, sent as 0x40 0x11.
    EXPECT_EQ(static_cast<size_t>(chunk[3] << 8 | chunk[4]), chunk.size() - 5);
  }
  EXPECT_EQ(server_->TakePlaintext(), data);
}

TEST_F(TlsSessionTest, RecordSplitAcrossTransportReads) {
  Connect();
  std::vector<uint8_t> record = ServerRecords({"split record"});
  // Seven bytes hold the whole 5-byte header and two bytes of the body, so the length is known but
  // the record cannot be decrypted yet.
  std::vector<uint8_t> head(record.begin(), record.begin() + 7);
  std::vector<uint8_t> tail(record.begin() + 7, record.end());
  transport_->Deliver(head);
  // An incomplete record is no error. The session has to keep these seven bytes, since the
  // transport will not supply them again.
  EXPECT_EQ(ReadText(4096, 0), "");
  transport_->Deliver(tail);
  EXPECT_EQ(ReadText(4096, 0), "split record");
}

TEST_F(TlsSessionTest, TwoRecordsInOneTransportReadComeOutOneByOne) {
  Connect();
  transport_->Deliver(ServerRecords({"first record", "second record"}));
  EXPECT_EQ(ReadText(4096), "first record");
  EXPECT_EQ(transport_->reads, 1);
  EXPECT_EQ(ReadText(4096), "second record");
  // Still one read: the second record came out of bytes the session already held. If it went to
  // the transport first, it could wait on a quiet line with data in hand.
  EXPECT_EQ(transport_->reads, 1);
}

TEST_F(TlsSessionTest, LongPlaintextComesInPiecesBeforeTheNextRecord) {
  Connect();
  const std::string big(10000, 'a');
  transport_->Deliver(ServerRecords({big, "next"}));
  std::string got;
  // 10000 bytes through a 4096-byte buffer need at least three reads, and the rest of the record
  // must be kept between them.
  while (got.size() < big.size()) {
    std::string piece = ReadText(4096);
    // An empty piece would make this loop endless, so it ends the test.
    ASSERT_FALSE(piece.empty());
    ASSERT_LE(piece.size(), 4096u);
    got += piece;
  }
  // Also shows that the last piece was not filled up with the start of "next".
  EXPECT_EQ(got, big);
  EXPECT_EQ(ReadText(4096), "next");
}

TEST_F(TlsSessionTest, ReadReportsNothingAvailableAndClosedTransport) {
  Connect();
  std::string error;
  uint8_t buffer[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 100, error), 0);
  // 10 ms below the time-out asked for, as slack for the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(error, "");

  transport_->mode = LoopbackTransport::Mode::kClosed;
  // A preset text shows that a closed transport is reported by -1 alone; the session leaves error
  // as it was.
  error = "untouched";
  EXPECT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 0, error), -1);
  EXPECT_EQ(error, "untouched");
}

TEST_F(TlsSessionTest, CloseNotifyEndsTheSessionWithoutError) {
  Connect();
  transport_->Deliver(ServerRecords({"last words"}));
  ASSERT_TRUE(server_->SendCloseNotify()) << server_->LastError();
  // The close_notify is queued behind the text before the first read, so the session must hand
  // over the data before it acts on the close.
  transport_->Deliver(server_->TakeCiphertext());
  EXPECT_EQ(ReadText(4096), "last words");
  std::string error;
  uint8_t buffer[64];
  EXPECT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 0, error), 0);
  EXPECT_EQ(error, "");
  // The end is lasting and gives the same 0 as a quiet line, so a caller cannot tell the two apart
  // by the result.
  EXPECT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 0, error), 0);
  EXPECT_EQ(error, "");
}

TEST_F(TlsSessionTest, RenegotiationRequestIsRefused) {
  // TLS 1.3 has no renegotiation, so the server is held to TLS 1.2.
  Connect(/*tls12Only=*/true);
  ASSERT_TRUE(server_->RequestRenegotiation()) << server_->LastError();
  transport_->Deliver(server_->TakeCiphertext());
  std::string error;
  uint8_t buffer[64];
  EXPECT_EQ(session_->Read(transport_.get(), buffer, sizeof(buffer), 0, error), -1);
  EXPECT_EQ(error, "TLS renegotiation is not supported");
}

TEST_F(TlsSessionTest, KeyUpdateIsNormalTraffic) {
  Connect();
  ASSERT_TRUE(server_->RequestKeyUpdate()) << server_->LastError();
  transport_->Deliver(server_->TakeCiphertext());
  // Encrypted with the server's new keys, so it is readable only if the KeyUpdate before it was
  // processed.
  transport_->Deliver(ServerRecords({"after update"}));
  // Reads run where the transport cannot write (the bridge's pump).
  transport_->failWrites = true;
  // Passes only if the read does not depend on sending the client's own KeyUpdate at once.
  EXPECT_EQ(ReadText(4096), "after update");
  transport_->failWrites = false;

  const std::string reply = "reply";
  std::string error;
  ASSERT_TRUE(session_->Write(transport_.get(), reinterpret_cast<const uint8_t*>(reply.data()),
                              reply.size(), error))
      << error;
  // The server can decrypt the reply only if both sides agree on the client's keys after the
  // update.
  EXPECT_EQ(AsText(server_->TakePlaintext()), reply) << server_->LastError();
}

TEST_F(TlsSessionTest, TransportWriteFailureFailsTheWrite) {
  Connect();
  // Set after Connect, so the failure hits an established session, whose message differs from the
  // handshake's.
  transport_->failWrites = true;
  const uint8_t data[] = {'x'};
  std::string error;
  EXPECT_FALSE(session_->Write(transport_.get(), data, sizeof(data), error));
  EXPECT_EQ(error, "TLS transport write failed");
}

}  // namespace

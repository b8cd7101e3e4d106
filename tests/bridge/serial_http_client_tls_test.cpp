// TLS over the data channel, end to end: the client's reader thread and a
// sending thread against the camera simulator on a real pseudo-terminal with
// a real TLS server behind channel 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/serial_http_client.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/serial_http_client_test_peer.h"
#include "tests/support/test_certificates.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


namespace {

using namespace bridge_test;

// Verification is off by default, so a test that isn't about certificates needs no trust store. A
// test that wants another port has to pass verify explicitly first.
SerialHttpClient::EndpointConfig HttpsEndpoint(const std::string& host, bool verify = false,
                                               int32_t port = 443) {
  return Endpoint(SerialHttpClient::Scheme::Https, host, port, verify);
}

// A body that shows any lost, doubled or reordered byte.
std::string PatternBody(size_t size) {
  // Seven and 26 share no factor, so each full block of 26 bytes holds every letter once, and i /
  // 26 shifts the next block by one letter. Bytes 0 to 3 are a, h, o, v and byte 26 is b, not a
  // again. The pattern repeats after 676 bytes, so a loss of exactly that much shows in the length
  // alone; compare the size too.
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

class SerialHttpClientTlsTest : public BridgeLogTest {
 protected:
  SerialHttpClientTlsTest() : BridgeLogTest("vantrel_client_tls_test") {}

  // These expectations keep the blank in front of the fields.
  std::vector<std::string> EventFieldList(const std::string& event) const {
    std::vector<std::string> found;
    for (const std::string& fields : EventFields(event)) {
      // One blank goes back in front, and an event without fields stays empty. Any further blank
      // comes from the logged text itself, which is why the handshake events are expected with two
      // blanks and link_state or tls_decrypt_failed with one. The comparisons are exact, so a
      // change in spacing breaks them.
      found.push_back(fields.empty() ? fields : " " + fields);
    }
    return found;
  }
};

// ---- tests ---------------------------------------------------------------------

TEST_F(SerialHttpClientTlsTest, SessionIsMadeOncePerHostAndVerifySetting) {
  Link link;
  link.client.SetTimings(FastTimings());  // the reconnect comes after the current read
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  link.sim.SetResponse("/ctrl/get?k=wb", JsonAnswer(R"({"code":0,"data":"5600"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));

  const auto first = link.Get("/ctrl/get?k=iso");
  EXPECT_EQ(first.status, 202) << first.error;
  ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
  {
    const auto answer = link.answers.Snapshot()[0];
    EXPECT_EQ(answer.path, "/ctrl/get?k=iso");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"code":0,"data":"400"})");
  }
  // One copy of the log serves all the searches below, so the line indexes can be compared with
  // each other.
  const auto lines = LogTexts();
  const auto starts = EventLines(lines, "tls_handshake_start");
  const auto successes = EventLines(lines, "tls_handshake_success");
  // These two must be ASSERTs: the order checks read element 0 of both lists.
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(successes.size(), 1u);
  const size_t sent = IndexOfText(lines, "[CMD_TO_COM] id=0 path=/ctrl/get?k=iso, SendHttpsMessageAsync success");
  ASSERT_NE(sent, std::string::npos);
  // Start, success, then the request's own send line: the handshake runs inside the first Get and
  // is finished before any request data goes out.
  EXPECT_LT(starts[0], successes[0]);
  EXPECT_LT(successes[0], sent);
  EXPECT_EQ(EventFieldList("tls_handshake_start")[0],
            "  host=camera.local scheme=https port=443 verify=off");
  EXPECT_EQ(EventFieldList("tls_handshake_success")[0], "  host=camera.local scheme=https port=443");

  const auto second = link.Get("/ctrl/get?k=wb");
  EXPECT_EQ(second.status, 202) << second.error;
  ASSERT_TRUE(link.answers.WaitFor(2, 5000ms));
  EXPECT_EQ(link.answers.Snapshot()[1].body, R"({"code":0,"data":"5600"})");
  // Still one start after the second request to the same endpoint, so the session was reused.
  EXPECT_EQ(EventsNamed("tls_handshake_start").size(), 1u);

  // A new host needs a session of its own, on a fresh channel: the camera's
  // end of the old one still holds the first session.
  link.client.SetEndpoint(HttpsEndpoint("localhost"));
  // The count includes the channel that Start opened, so 2 means the first reopening. Waiting for
  // it before WaitLinkUp matters, because the old link could still count as up just after
  // SetEndpoint.
  ASSERT_TRUE(link.WaitForChannelOpens(2));
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(3, 5000ms));
  const auto startFields = EventFieldList("tls_handshake_start");
  ASSERT_EQ(startFields.size(), 2u);
  EXPECT_EQ(startFields[1], "  host=localhost scheme=https port=443 verify=off");

  // The simulator's view: requests 0 and 1 belong to the first session and request 2 to the
  // second, so the Host header has to change between index 0 and index 2.
  const auto requests = link.sim.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_TRUE(request.tls) << request.target;
    EXPECT_EQ(request.port, 443);
  }
  EXPECT_EQ(requests[0].Header("Host").value_or(""), "camera.local");
  EXPECT_EQ(requests[2].Header("Host").value_or(""), "localhost");
  EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
  EXPECT_TRUE(link.sim.TlsErrors().empty());
}

TEST_F(SerialHttpClientTlsTest, AnAnswerArrivingDuringTheSendersWriteIsNotStranded) {
  // The camera answers at once, often before the sender's write has returned
  // and released the TLS lock; each answer must still be delivered.
  Link link;
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  // WaitFor takes the total so far, hence the start at 1: round 1 waits for one answer, round 40
  // for forty. The next request goes out after the previous answer is in, so later traffic can't
  // push out a stranded answer and hide the fault.
  for (size_t i = 1; i <= 40; ++i) {
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(i, 3000ms)) << "answer " << i << " stranded";
  }
}

TEST_F(SerialHttpClientTlsTest, SilentCameraTimesOutTheHandshakeAndTheNextRequestTriesAgain) {
  Link link;
  // Kept in a variable because the lower time bound below is taken from the same values that the
  // client runs with.
  const SerialHttpClient::Timings timings = FastTimings();
  link.client.SetTimings(timings);
  // Port 80 carries plain HTTP in the camera: the ClientHello is never answered.
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local", false, 80)));

  ::testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  const auto result = link.Get("/ctrl/get?k=iso");
  const auto elapsed = Clock::now() - begin;
  // Capture ends before the first check, so that failure messages reach the real stderr.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // A failed handshake is reported by Get itself, with status 0, and link.answers stays empty to
  // the end of the test.
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "TLS send failed: TLS handshake timeout");
  // The lower bound shows that the client waited out its handshake read time and did not give up
  // early for another reason.
  EXPECT_GE(elapsed, std::chrono::milliseconds(timings.tlsHandshakeReadMs));
  EXPECT_LT(elapsed, 6000ms);
  EXPECT_NE(stderrText.find("[SerialBridge][TLS] Handshake failed: TLS handshake timeout\n"),
            std::string::npos)
      << stderrText;
  EXPECT_EQ(EventFieldList("tls_handshake_failed"),
            std::vector<std::string>{"  host=camera.local scheme=https port=80 err=TLS handshake timeout"});
  // One failure leaves two events: the handshake's, with the scheme, and the request's, with the
  // path that could not be sent.
  EXPECT_EQ(EventFieldList("https_session_ensure_failed"),
            std::vector<std::string>{
                "  host=camera.local path=/ctrl/get?k=iso port=80 err=TLS handshake timeout"});
  // A handshake timeout costs the TLS state but not the serial link, so the retry below needs no
  // reconnect.
  EXPECT_TRUE(link.client.IsLinkUp());
  EXPECT_FALSE(SerialHttpClientTestPeer::TlsEstablished(link.client));

  const auto retry = link.Get("/ctrl/get?k=wb");
  EXPECT_EQ(retry.error, "TLS send failed: TLS handshake timeout");
  // The same error text alone could be a remembered failure; the second start event proves a new
  // attempt.
  EXPECT_EQ(EventsNamed("tls_handshake_start").size(), 2u);
  EXPECT_TRUE(link.answers.Snapshot().empty());
}

TEST_F(SerialHttpClientTlsTest, ChannelDownDuringTheHandshakeEndsItsRead) {
  Link link;
  // The simulator takes the channel down when the ClientHello arrives, while the client is waiting
  // for the reply.
  link.sim.SetChannelDownOnTlsHello(true);
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));

  const auto begin = Clock::now();
  const auto result = link.Get("/ctrl/get?k=iso");
  const auto elapsed = Clock::now() - begin;

  // The error text separates this from the timeout case: the read ended because the channel went
  // away.
  EXPECT_EQ(result.error, "TLS send failed: TLS handshake transport read failed");
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(EventFieldList("tls_handshake_failed"),
            std::vector<std::string>{
                "  host=camera.local scheme=https port=443 err=TLS handshake transport read failed"});
  // The handshake's up, then the camera's down; the reader's next handshake
  // retry may bring a third (up) at once.
  ASSERT_TRUE(WaitForEvent("link_state", 3000ms, 2));
  EXPECT_EQ(EventFieldList("link_state")[1], " state=down channel_id=1");
  EXPECT_FALSE(SerialHttpClientTestPeer::TlsEstablished(link.client));
}

TEST_F(SerialHttpClientTlsTest, AnswerRecordsAreReassembledWhateverTheFraming) {
  struct Case {
    const char* name;
    size_t frameSize;  // largest data-frame payload the camera sends
    size_t bodySize;
    bool twoRecordsInOneFrame;
  };
  const Case cases[] = {
      {"record split over many frames", 7, 300, false},
      {"two records in one frame, more than 4096 bytes each", 65535, 20000, true},
  };
  // Each case has its own log, link and simulator, so the counts start from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartLog();
    Link link;
    // With frames of 7 bytes, the 300-byte body alone needs at least 43 of them. A TLS record
    // holds at most 16384 bytes of plaintext, so the 20000-byte body needs at least two records.
    const std::string body = PatternBody(c.bodySize);
    link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(body));
    ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
    link.sim.SetAnswerFrameSize(c.frameSize);

    EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
    std::this_thread::sleep_for(200ms);  // a doubled delivery would show now
    const auto answers = link.answers.Snapshot();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body.size(), body.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies in full.
    EXPECT_TRUE(answers[0].body == body);

    if (c.twoRecordsInOneFrame) {
      // Walk the TLS records of each data frame the camera sent.
      size_t mostRecords = 0;
      for (const auto& frame : link.sim.SentFrames()) {
        // The frame's first 4 bytes are its own header, so the walk starts behind them; a shorter
        // frame has nothing to walk.
        if (frame.channel != 1 || frame.bytes.size() < 4) continue;
        size_t records = 0;
        size_t at = 4;
        // 0x17 marks a TLS application data record. Its 5-byte header must be complete before the
        // length can be read.
        while (at + 5 <= frame.bytes.size() && frame.bytes[at] == 0x17) {
          // The length is big-endian in header bytes 3 and 4 and leaves out the header. With 0x40
          // and 0x11 it is 16401, so at moves on by 16406.
          at += 5 + (static_cast<size_t>(frame.bytes[at + 3]) << 8 | frame.bytes[at + 4]);
          // A record that runs past the end of the frame puts at beyond the size: it isn't
          // counted, and the loop ends.
          if (at <= frame.bytes.size()) ++records;
        }
        mostRecords = std::max(mostRecords, records);
      }
      // Without this check the case could pass with one record per frame and leave the situation
      // it is named for untested.
      EXPECT_GE(mostRecords, 2u);
    }
    EXPECT_TRUE(link.sim.TlsErrors().empty());
  }
}

TEST_F(SerialHttpClientTlsTest, RenegotiationRequestResetsTlsAndReconnects) {
  CameraSimulatorOptions options;
  // TLS 1.3 has no renegotiation, so the session must be held to 1.2 for the camera to ask for
  // one.
  options.tls12Only = true;
  Link link(options);
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));

  ASSERT_TRUE(link.sim.RequestTlsRenegotiation());
  ASSERT_TRUE(WaitForEvent("tls_decrypt_failed", 5000ms));
  EXPECT_EQ(EventFieldList("tls_decrypt_failed"),
            std::vector<std::string>{
                " err=TLS renegotiation is not supported action=reset_channel_and_tls"});
  {
    const auto lines = LogTexts();
    const auto failed = EventLines(lines, "tls_decrypt_failed");
    const size_t reconnect =
        IndexOfText(lines, "evt=reconnect_requested reconnect_cause=network_tls_changed reconnect_suppressed=0");
    ASSERT_NE(reconnect, std::string::npos);
    // The failure has to be logged before the reconnect that it causes.
    EXPECT_LT(failed[0], reconnect);
  }
  // The old session is already gone here; the second handshake counted at the end belongs to the
  // link built afterwards.
  EXPECT_FALSE(SerialHttpClientTestPeer::TlsEstablished(link.client));

  // The reconnect closes the channel and builds the link again.
  ASSERT_TRUE(link.WaitForChannelOpens(2));
  EXPECT_GE(link.sim.CloseChannelCount(), 1);
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(2, 5000ms));
  EXPECT_EQ(EventsNamed("tls_handshake_start").size(), 2u);
}

// The camera's KeyUpdate reaches the pump, which cannot write: the session's
// own KeyUpdate waits for the next request and goes out before its records.
TEST_F(SerialHttpClientTlsTest, KeyUpdateAfterAnAnswerKeepsTheSessionAndPairsTheNextAnswer) {
  CameraSimulatorOptions options;
  options.tlsKeyUpdateAfterAnswers = 1;
  Link link(options);
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"key":"iso","value":"400"})"));
  link.sim.SetResponse("/ctrl/get?k=wb", JsonAnswer(R"({"key":"wb","value":"auto"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
  // Both requests go out before either answer is awaited, so a slip in the order after the key
  // update would pair an answer with the wrong path. The bodies name their key to show it.
  for (const char* key : {"wb", "iso"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(link.Get(std::string("/ctrl/get?k=") + key).status, 202);
  }
  ASSERT_TRUE(link.answers.WaitFor(3, 5000ms));
  const auto answers = link.answers.Snapshot();
  EXPECT_EQ(answers[1].path, "/ctrl/get?k=wb");
  EXPECT_NE(answers[1].body.find("auto"), std::string::npos) << answers[1].body;
  EXPECT_EQ(answers[2].path, "/ctrl/get?k=iso");
  EXPECT_TRUE(EventsNamed("tls_decrypt_failed").empty());
  // A single start means that the session lived through the key update and was not quietly
  // rebuilt.
  EXPECT_EQ(EventsNamed("tls_handshake_start").size(), 1u);
  EXPECT_TRUE(link.sim.TlsErrors().empty());
  EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTlsTest, BytesAfterTheCamerasCloseNotifyEndTheSessionWithoutSpinning) {
  Link link;
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));

  ASSERT_TRUE(link.sim.SendTlsCloseNotify());
  // The pause lets the client take in the close_notify by itself, before more bytes follow.
  std::this_thread::sleep_for(200ms);
  // A record the ended session will never take.
  link.sim.SendRawFrame(1, {0x17, 0x03, 0x03, 0x00, 0x03, 0x01, 0x02, 0x03});

  ASSERT_TRUE(WaitForEvent("tls_decrypt_failed", 5000ms));
  // The comparison is with a list of one, so a reader that kept failing on the same bytes would
  // show here as extra events.
  EXPECT_EQ(EventFieldList("tls_decrypt_failed"),
            std::vector<std::string>{" err=TLS session ended by peer action=reset_channel_and_tls"});
  ASSERT_TRUE(link.WaitForChannelOpens(2));
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(2, 5000ms));
}

TEST_F(SerialHttpClientTlsTest, PeerVerificationUsesTheTrustStoreAndTheHostName) {
  // Set before any client exists, and cleared after the loop so that later tests in this process
  // don't inherit the test CA.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", GetTestCertificates().caFile.c_str(), 1), 0);
  struct Case {
    const char* host;
    bool succeeds;
  };
  // The trust store is the same for all three, so the refusal of the last one comes down to its
  // host name.
  const Case cases[] = {{"camera.local", true}, {"127.0.0.1", true}, {"wrong.example", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RestartLog();
    Link link;
    link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
    ASSERT_TRUE(link.Start(HttpsEndpoint(c.host, true)));
    ::testing::internal::CaptureStderr();
    const auto result = link.Get("/ctrl/get?k=iso");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(EventFieldList("tls_handshake_start"),
              std::vector<std::string>{std::string("  host=") + c.host +
                                       " scheme=https port=443 verify=on"});
    if (c.succeeds) {
      EXPECT_EQ(result.status, 202) << result.error;
      EXPECT_TRUE(link.answers.WaitFor(1, 5000ms));
      // The checks below are for the refused host alone.
      continue;
    }
    EXPECT_EQ(result.status, 0);
    // A part of the text is matched, since the rest of the message is the TLS library's wording.
    EXPECT_NE(result.error.find("certificate verify failed"), std::string::npos) << result.error;
    const auto failed = EventFieldList("tls_handshake_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" err=InitializeSecurityContext(loop) failed: "), std::string::npos)
        << failed[0];
    // A refused certificate ends the request but leaves the serial link up, as a handshake timeout
    // does.
    EXPECT_TRUE(link.client.IsLinkUp());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace

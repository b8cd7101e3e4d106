// TLS over the data channel, end to end: the client's reader thread and a
// sending thread against the camera simulator on a real pseudo-terminal with
// a real TLS server behind channel 1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/serial_http_client.h"
#include "core/diag_log.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/test_certificates.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// White-box view of the TLS state; the tests only look, never change it.
class SerialHttpClientTestPeer {
 public:
  static bool TlsEstablished(SerialHttpClient& client) {
    std::lock_guard<std::mutex> lock(client.tlsMutex_);
    return client.tlsSession_ != nullptr && client.tlsEstablished_;
  }
};

namespace {

// ---- diagnostic log --------------------------------------------------------

std::string LogPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("vantrel_client_tls_test_" + std::to_string(::getpid()) + ".log"))
          .string();
  return path;
}

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::ifstream file(LogPath(), std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The text after "evt=<event>" of a bridge event line, or npos-marked false.
bool EventFields(const std::string& line, const std::string& event, std::string& fields) {
  const std::string marker = "[SerialBridge]  evt=" + event;
  const size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  const size_t end = at + marker.size();
  if (end != line.size() && line[end] != ' ') return false;
  fields = line.substr(end);
  return true;
}

// Indices of the lines of one bridge event.
std::vector<size_t> EventIndices(const std::vector<std::string>& lines, const std::string& event) {
  std::vector<size_t> found;
  std::string fields;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (EventFields(lines[i], event, fields)) found.push_back(i);
  }
  return found;
}

std::vector<std::string> EventFieldList(const std::string& event) {
  std::vector<std::string> found;
  std::string fields;
  for (const std::string& line : LogLines()) {
    if (EventFields(line, event, fields)) found.push_back(fields);
  }
  return found;
}

size_t IndexOfText(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

bool WaitForEvent(const std::string& event, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (EventIndices(LogLines(), event).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- answers through the response callback ---------------------------------

class AnswerSink {
 public:
  void Add(SerialHttpClient::HttpResponse&& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(response));
    cv_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
  }
  std::vector<SerialHttpClient::HttpResponse> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SerialHttpClient::HttpResponse> answers_;
};

SerialHttpClient::EndpointConfig HttpsEndpoint(const std::string& host, bool verify = false,
                                               int32_t port = 443) {
  SerialHttpClient::EndpointConfig endpoint;
  endpoint.scheme = SerialHttpClient::Scheme::Https;
  endpoint.host = host;
  endpoint.targetPort = port;
  endpoint.tlsVerifyPeer = verify;
  return endpoint;
}

std::string JsonAnswer(const std::string& body) {
  return CameraSimulator::MakeAnswer(200, "OK", "application/json", body);
}

// A body that shows any lost, doubled or reordered byte.
std::string PatternBody(size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

// The simulator is declared first so that the client stops before it.
struct Link {
  explicit Link(CameraSimulatorOptions options = {}) : sim(std::move(options)) {
    sim.Start();
    client.SetResponseCallback(
        [sink = sink](SerialHttpClient::HttpResponse&& response) { sink->Add(std::move(response)); });
  }
  ::testing::AssertionResult Start(const SerialHttpClient::EndpointConfig& endpoint) {
    client.SetEndpoint(endpoint);
    client.Start(sim.PortPath(), 115200);
    return WaitLinkUp();
  }
  ::testing::AssertionResult WaitLinkUp(std::chrono::milliseconds timeout = 8000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!client.IsLinkUp()) {
      if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "link never came up";
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }
  SerialHttpClient::HttpResponse Get(const std::string& path) {
    return client.SendRequest("GET", path, "", 2000);
  }

  CameraSimulator sim;
  std::shared_ptr<AnswerSink> sink = std::make_shared<AnswerSink>();
  SerialHttpClient client;
};

class SerialHttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { DiagLog::Init(true, LogPath()); }
};

// ---- tests ---------------------------------------------------------------------

TEST_F(SerialHttpClientTlsTest, SessionIsMadeOncePerHostAndVerifySetting) {
  Link link;
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  link.sim.SetResponse("/ctrl/get?k=wb", JsonAnswer(R"({"code":0,"data":"5600"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));

  const auto first = link.Get("/ctrl/get?k=iso");
  EXPECT_EQ(first.status, 202) << first.error;
  ASSERT_TRUE(link.sink->WaitFor(1, 5000ms));
  {
    const auto answer = link.sink->Answers()[0];
    EXPECT_EQ(answer.path, "/ctrl/get?k=iso");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"code":0,"data":"400"})");
  }
  const auto lines = LogLines();
  const auto starts = EventIndices(lines, "tls_handshake_start");
  const auto successes = EventIndices(lines, "tls_handshake_success");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(successes.size(), 1u);
  const size_t sent = IndexOfText(lines, "[CMD_TO_COM] id=0 path=/ctrl/get?k=iso, SendHttpsMessageAsync success");
  ASSERT_NE(sent, std::string::npos);
  EXPECT_LT(starts[0], successes[0]);
  EXPECT_LT(successes[0], sent);
  EXPECT_EQ(EventFieldList("tls_handshake_start")[0],
            "  host=camera.local scheme=https port=443 verify=off");
  EXPECT_EQ(EventFieldList("tls_handshake_success")[0], "  host=camera.local scheme=https port=443");

  const auto second = link.Get("/ctrl/get?k=wb");
  EXPECT_EQ(second.status, 202) << second.error;
  ASSERT_TRUE(link.sink->WaitFor(2, 5000ms));
  EXPECT_EQ(link.sink->Answers()[1].body, R"({"code":0,"data":"5600"})");
  EXPECT_EQ(EventIndices(LogLines(), "tls_handshake_start").size(), 1u);

  // A new host needs a session of its own, on a fresh channel: the camera's
  // end of the old one still holds the first session.
  link.client.SetEndpoint(HttpsEndpoint("localhost"));
  ASSERT_TRUE(link.sim.WaitForFrames(
      [](const std::vector<CameraSimulator::FrameRecord>& frames) {
        int opens = 0;
        for (const auto& frame : frames) opens += frame.IsControl(2) ? 1 : 0;
        return opens >= 2;
      },
      8000ms));
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.sink->WaitFor(3, 5000ms));
  const auto startFields = EventFieldList("tls_handshake_start");
  ASSERT_EQ(startFields.size(), 2u);
  EXPECT_EQ(startFields[1], "  host=localhost scheme=https port=443 verify=off");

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
  for (size_t i = 1; i <= 40; ++i) {
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.sink->WaitFor(i, 3000ms)) << "answer " << i << " stranded";
  }
}

TEST_F(SerialHttpClientTlsTest, SilentCameraTimesOutTheHandshakeAndTheNextRequestTriesAgain) {
  Link link;
  // Port 80 carries plain HTTP in the camera: the ClientHello is never answered.
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local", false, 80)));

  ::testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  const auto result = link.Get("/ctrl/get?k=iso");
  const auto elapsed = Clock::now() - begin;
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "TLS send failed: TLS handshake timeout");
  EXPECT_GE(elapsed, 2000ms);
  EXPECT_LT(elapsed, 6000ms);
  EXPECT_NE(stderrText.find("[SerialBridge][TLS] Handshake failed: TLS handshake timeout\n"),
            std::string::npos)
      << stderrText;
  EXPECT_EQ(EventFieldList("tls_handshake_failed"),
            std::vector<std::string>{"  host=camera.local scheme=https port=80 err=TLS handshake timeout"});
  EXPECT_EQ(EventFieldList("https_session_ensure_failed"),
            std::vector<std::string>{
                "  host=camera.local path=/ctrl/get?k=iso port=80 err=TLS handshake timeout"});
  EXPECT_TRUE(link.client.IsLinkUp());
  EXPECT_FALSE(SerialHttpClientTestPeer::TlsEstablished(link.client));

  const auto retry = link.Get("/ctrl/get?k=wb");
  EXPECT_EQ(retry.error, "TLS send failed: TLS handshake timeout");
  EXPECT_EQ(EventIndices(LogLines(), "tls_handshake_start").size(), 2u);
  EXPECT_TRUE(link.sink->Answers().empty());
}

TEST_F(SerialHttpClientTlsTest, ChannelDownDuringTheHandshakeEndsItsRead) {
  Link link;
  link.sim.SetChannelDownOnTlsHello(true);
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));

  const auto begin = Clock::now();
  const auto result = link.Get("/ctrl/get?k=iso");
  const auto elapsed = Clock::now() - begin;

  EXPECT_EQ(result.error, "TLS send failed: TLS handshake transport read failed");
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(EventFieldList("tls_handshake_failed"),
            std::vector<std::string>{
                "  host=camera.local scheme=https port=443 err=TLS handshake transport read failed"});
  ASSERT_TRUE(WaitForEvent("link_state", 2, 3000ms));
  EXPECT_EQ(EventFieldList("link_state").back(), " state=down channel_id=1");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagLog::Init(true, LogPath());
    Link link;
    const std::string body = PatternBody(c.bodySize);
    link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(body));
    ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
    link.sim.SetAnswerFrameSize(c.frameSize);

    EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.sink->WaitFor(1, 5000ms));
    std::this_thread::sleep_for(200ms);  // a doubled delivery would show now
    const auto answers = link.sink->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body.size(), body.size());
    EXPECT_TRUE(answers[0].body == body);

    if (c.twoRecordsInOneFrame) {
      // Walk the TLS records of each data frame the camera sent.
      size_t mostRecords = 0;
      for (const auto& frame : link.sim.SentFrames()) {
        if (frame.channel != 1 || frame.bytes.size() < 4) continue;
        size_t records = 0;
        size_t at = 4;
        while (at + 5 <= frame.bytes.size() && frame.bytes[at] == 0x17) {
          at += 5 + (static_cast<size_t>(frame.bytes[at + 3]) << 8 | frame.bytes[at + 4]);
          if (at <= frame.bytes.size()) ++records;
        }
        mostRecords = std::max(mostRecords, records);
      }
      EXPECT_GE(mostRecords, 2u);
    }
    EXPECT_TRUE(link.sim.TlsErrors().empty());
  }
}

TEST_F(SerialHttpClientTlsTest, RenegotiationRequestResetsTlsAndReconnects) {
  CameraSimulatorOptions options;
  options.tls12Only = true;
  Link link(options);
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.sink->WaitFor(1, 5000ms));

  ASSERT_TRUE(link.sim.RequestTlsRenegotiation());
  ASSERT_TRUE(WaitForEvent("tls_decrypt_failed", 1, 5000ms));
  EXPECT_EQ(EventFieldList("tls_decrypt_failed"),
            std::vector<std::string>{
                " err=TLS renegotiation is not supported action=reset_channel_and_tls"});
  {
    const auto lines = LogLines();
    const auto failed = EventIndices(lines, "tls_decrypt_failed");
    const size_t reconnect =
        IndexOfText(lines, "evt=reconnect_requested reconnect_cause=network_tls_changed reconnect_suppressed=0");
    ASSERT_NE(reconnect, std::string::npos);
    EXPECT_LT(failed[0], reconnect);
  }
  EXPECT_FALSE(SerialHttpClientTestPeer::TlsEstablished(link.client));

  // The reconnect closes the channel and builds the link again.
  ASSERT_TRUE(link.sim.WaitForFrames(
      [](const std::vector<CameraSimulator::FrameRecord>& frames) {
        int opens = 0;
        for (const auto& frame : frames) opens += frame.IsControl(2) ? 1 : 0;
        return opens >= 2;
      },
      8000ms));
  EXPECT_GE(link.sim.CloseChannelCount(), 1);
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.sink->WaitFor(2, 5000ms));
  EXPECT_EQ(EventIndices(LogLines(), "tls_handshake_start").size(), 2u);
}

TEST_F(SerialHttpClientTlsTest, BytesAfterTheCamerasCloseNotifyEndTheSessionWithoutSpinning) {
  Link link;
  link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(R"({"code":0,"data":"400"})"));
  ASSERT_TRUE(link.Start(HttpsEndpoint("camera.local")));
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.sink->WaitFor(1, 5000ms));

  ASSERT_TRUE(link.sim.SendTlsCloseNotify());
  std::this_thread::sleep_for(200ms);
  // A record the ended session will never take.
  link.sim.SendRawFrame(1, {0x17, 0x03, 0x03, 0x00, 0x03, 0x01, 0x02, 0x03});

  ASSERT_TRUE(WaitForEvent("tls_decrypt_failed", 1, 5000ms));
  EXPECT_EQ(EventFieldList("tls_decrypt_failed"),
            std::vector<std::string>{" err=TLS session ended by peer action=reset_channel_and_tls"});
  ASSERT_TRUE(link.sim.WaitForFrames(
      [](const std::vector<CameraSimulator::FrameRecord>& frames) {
        int opens = 0;
        for (const auto& frame : frames) opens += frame.IsControl(2) ? 1 : 0;
        return opens >= 2;
      },
      8000ms));
  ASSERT_TRUE(link.WaitLinkUp());
  EXPECT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
  ASSERT_TRUE(link.sink->WaitFor(2, 5000ms));
}

TEST_F(SerialHttpClientTlsTest, PeerVerificationUsesTheTrustStoreAndTheHostName) {
  ASSERT_EQ(::setenv("SSL_CERT_FILE", GetTestCertificates().caFile.c_str(), 1), 0);
  struct Case {
    const char* host;
    bool succeeds;
  };
  const Case cases[] = {{"camera.local", true}, {"127.0.0.1", true}, {"wrong.example", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    DiagLog::Init(true, LogPath());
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
      EXPECT_TRUE(link.sink->WaitFor(1, 5000ms));
      continue;
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.error.find("certificate verify failed"), std::string::npos) << result.error;
    const auto failed = EventFieldList("tls_handshake_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" err=InitializeSecurityContext(loop) failed: "), std::string::npos)
        << failed[0];
    EXPECT_TRUE(link.client.IsLinkUp());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace

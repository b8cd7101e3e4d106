// The Windows camera link end to end under Wine: SerialHttpClient on a COM
// port (overlapped I/O, Schannel) against camera_sim processes that
// wine_serial_http_client_test.sh starts on the Linux side, each on its own
// COM link and with its own probe answer. Without a scenario's variable its
// case is skipped.
//   VANTREL_TEST_COM_HTTP   camera_sim --probe off
//   VANTREL_TEST_COM_HTTPS  camera_sim --probe off
//   VANTREL_TEST_COM_AUTO   camera_sim --probe on
//   VANTREL_TEST_COM_KEYUPDATE camera_sim --probe off --key-update-after 1

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/serial_http_client.h"
#include "core/diag_log.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Scheme = SerialHttpClient::Scheme;
using testing::HasSubstr;

// Wine, the pty and the TLS handshake share a busy machine: bounds are wide.
constexpr auto kEventWait = 30s;
constexpr int32_t kRequestTimeoutMs = 5000;
constexpr size_t kThumbnailBytes = 16384;  // the simulator's default size

// Concurrent runs share the Wine prefix's temp folder but never a COM port:
// the port names the file.
std::string& LogPathStore() {
  static std::string path;
  return path;
}

const std::string& LogPath() { return LogPathStore(); }

void UseLogFor(const std::string& port) {
  LogPathStore() = (std::filesystem::temp_directory_path() /
                    ("vantrel_serial_http_client_wine_test_" + port + ".log"))
                       .string();
  DiagLog::Init(true, LogPathStore());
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

// Index of the first bridge event `event` at or after `from` whose fields
// contain `fields`; npos when there is none.
size_t FindEvent(const std::vector<std::string>& lines, const std::string& event,
                 const std::string& fields, size_t from = 0) {
  const std::string marker = "[SerialBridge]  evt=" + event;
  for (size_t i = from; i < lines.size(); ++i) {
    const size_t at = lines[i].find(marker);
    if (at == std::string::npos) continue;
    const size_t end = at + marker.size();
    if (end != lines[i].size() && lines[i][end] != ' ') continue;
    if (lines[i].find(fields, end) != std::string::npos) return i;
  }
  return std::string::npos;
}

// Polls the log until the event appears; its line index, or npos.
size_t WaitForEvent(const std::string& event, const std::string& fields, size_t from = 0) {
  size_t at = std::string::npos;
  // Each look reads the whole log file: look less often than the default.
  test_support::WaitUntil(
      [&] {
        at = FindEvent(LogLines(), event, fields, from);
        return at != std::string::npos;
      },
      kEventWait, 50ms);
  return at;
}

std::string LogText() {
  std::string text;
  for (const std::string& line : LogLines()) text += line + "\n";
  return text;
}

// Answers that reached the response callback.
class Answers {
 public:
  void Attach(SerialHttpClient& client) {
    client.SetResponseCallback([this](SerialHttpClient::HttpResponse&& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(response));
      cv_.notify_all();
    });
  }
  // The first answer for `path`; false when none came in time.
  bool WaitFor(const std::string& path, SerialHttpClient::HttpResponse& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kEventWait, [&] {
      for (const auto& answer : answers_) {
        if (answer.path == path) {
          out = answer;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SerialHttpClient::HttpResponse> answers_;
};

class SerialHttpClientWineTest : public testing::Test {
 protected:
  // Empty (and the case skipped) without the variable.
  static std::string PortFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string();
  }

  void StartClient(const std::string& port, const SerialHttpClient::EndpointConfig& endpoint) {
    UseLogFor(port);
    answers_.Attach(*client_);
    client_->SetEndpoint(endpoint);
    ASSERT_TRUE(client_->Start(port, 115200));
  }

  void TearDown() override {
    client_.reset();
    if (LogPath().empty()) return;
    if (HasFailure()) std::cerr << "--- diagnostic log\n" << LogText();
    std::error_code ignored;
    std::filesystem::remove(LogPath(), ignored);
  }

  // Sends a GET and waits for its answer through the callback.
  void Get(const std::string& path, SerialHttpClient::HttpResponse& answer) {
    const SerialHttpClient::HttpResponse sent =
        client_->SendRequest("GET", path, "", kRequestTimeoutMs);
    ASSERT_EQ(sent.status, 202) << sent.error;
    ASSERT_TRUE(answers_.WaitFor(path, answer)) << "no answer for " << path;
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.status, 200);
  }

  void ExpectIsoAnswer() {
    SerialHttpClient::HttpResponse answer;
    ASSERT_NO_FATAL_FAILURE(Get("/ctrl/get?k=iso", answer));
    EXPECT_THAT(answer.body, HasSubstr("\"key\":\"iso\""));
  }

  // Whole means every byte: a lost or doubled frame changes the length or
  // the end marker.
  void ExpectWholeThumbnail() {
    SerialHttpClient::HttpResponse answer;
    ASSERT_NO_FATAL_FAILURE(Get("/app_data/thm_001.jpg", answer));
    EXPECT_EQ(answer.contentType, "image/jpeg");
    ASSERT_EQ(answer.body.size(), kThumbnailBytes);
    EXPECT_EQ(static_cast<uint8_t>(answer.body[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(answer.body[1]), 0xD8);
    EXPECT_EQ(static_cast<uint8_t>(answer.body[kThumbnailBytes - 2]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(answer.body[kThumbnailBytes - 1]), 0xD9);
  }

  Answers answers_;
  // Destroyed in TearDown: its destructor stops again and logs, which would
  // bring back the removed log file.
  std::unique_ptr<SerialHttpClient> client_ = std::make_unique<SerialHttpClient>();
};

TEST_F(SerialHttpClientWineTest, HttpEndpointCarriesRequestsAndThumbnail) {
  const std::string port = PortFrom("VANTREL_TEST_COM_HTTP");
  if (port.empty()) GTEST_SKIP() << "VANTREL_TEST_COM_HTTP not set";
  ASSERT_NO_FATAL_FAILURE(StartClient(port, {Scheme::Http, "127.0.0.1", 80, true}));

  ASSERT_NE(WaitForEvent("link_state", "state=up channel_id=1"), std::string::npos)
      << "link never up";
  ASSERT_NE(FindEvent(LogLines(), "create_new_channel", "targetPort=80"), std::string::npos);
  EXPECT_TRUE(client_->IsLinkUp());
  ExpectIsoAnswer();
  ExpectWholeThumbnail();
  EXPECT_EQ(FindEvent(LogLines(), "tls_handshake_start", ""), std::string::npos);
}

TEST_F(SerialHttpClientWineTest, HttpsEndpointHandshakesWithSchannelOverTheLink) {
  const std::string port = PortFrom("VANTREL_TEST_COM_HTTPS");
  if (port.empty()) GTEST_SKIP() << "VANTREL_TEST_COM_HTTPS not set";
  ASSERT_NO_FATAL_FAILURE(StartClient(port, {Scheme::Https, "127.0.0.1", 443, false}));

  ASSERT_NE(WaitForEvent("link_state", "state=up channel_id=1"), std::string::npos)
      << "link never up";
  ASSERT_NE(FindEvent(LogLines(), "create_new_channel", "targetPort=443 tlsVerifyPeer=0"),
            std::string::npos);
  ExpectIsoAnswer();
  EXPECT_NE(FindEvent(LogLines(), "tls_handshake_success", "scheme=https port=443"),
            std::string::npos);
  // Many TLS records, decrypted in order, and no second handshake for them.
  ExpectWholeThumbnail();
  const std::vector<std::string> lines = LogLines();
  const size_t first = FindEvent(lines, "tls_handshake_start", "");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(FindEvent(lines, "tls_handshake_start", "", first + 1), std::string::npos);
  EXPECT_EQ(FindEvent(lines, "tls_decrypt_failed", ""), std::string::npos);
}

// The camera sends a TLS 1.3 KeyUpdate (update requested) right after its
// first answer. Schannel's answer to it cannot go out from the reader
// thread's pump; it waits for the next request, and the link carries on.
// Wine's Schannel negotiates TLS 1.2 only: there the camera has no KeyUpdate
// to send, and the case shows only that the option leaves the link intact.
TEST_F(SerialHttpClientWineTest, KeyUpdateAfterTheFirstAnswerKeepsTheSession) {
  const std::string port = PortFrom("VANTREL_TEST_COM_KEYUPDATE");
  if (port.empty()) GTEST_SKIP() << "VANTREL_TEST_COM_KEYUPDATE not set";
  ASSERT_NO_FATAL_FAILURE(StartClient(port, {Scheme::Https, "127.0.0.1", 443, false}));
  ASSERT_NE(WaitForEvent("link_state", "state=up channel_id=1"), std::string::npos)
      << "link never up";
  ExpectIsoAnswer();
  SerialHttpClient::HttpResponse answer;
  ASSERT_NO_FATAL_FAILURE(Get("/ctrl/get?k=wb", answer));
  EXPECT_THAT(answer.body, HasSubstr("\"key\":\"wb\""));
  ExpectIsoAnswer();
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(FindEvent(lines, "tls_decrypt_failed", ""), std::string::npos);
  const size_t first = FindEvent(lines, "tls_handshake_start", "");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(FindEvent(lines, "tls_handshake_start", "", first + 1), std::string::npos);
}

TEST_F(SerialHttpClientWineTest, AutoEndpointDetectsHttpsAndReopensTo443) {
  const std::string port = PortFrom("VANTREL_TEST_COM_AUTO");
  if (port.empty()) GTEST_SKIP() << "VANTREL_TEST_COM_AUTO not set";
  ASSERT_NO_FATAL_FAILURE(StartClient(port, {Scheme::Auto, "127.0.0.1", 80, false}));

  const size_t detected = WaitForEvent("endpoint_detect", "result=https port=443 mode_changed=1");
  ASSERT_NE(detected, std::string::npos) << "https not detected";
  // The probe went out on a channel to 80; the link then opens again to 443.
  const std::vector<std::string> before = LogLines();
  const size_t firstChannel = FindEvent(before, "create_new_channel", "targetPort=80");
  ASSERT_NE(firstChannel, std::string::npos);
  EXPECT_LT(firstChannel, detected);
  const size_t reopened = WaitForEvent("create_new_channel", "targetPort=443", detected);
  ASSERT_NE(reopened, std::string::npos) << "no channel to 443 after the detection";
  ASSERT_NE(WaitForEvent("link_state", "state=up channel_id=1", reopened), std::string::npos)
      << "reopened link never up";

  const SerialHttpClient::EndpointConfig endpoint = client_->GetEndpoint();
  EXPECT_EQ(endpoint.scheme, Scheme::Https);
  EXPECT_EQ(endpoint.targetPort, 443);
  EXPECT_TRUE(client_->IsEndpointAutoDetected());
  ExpectIsoAnswer();
  EXPECT_NE(FindEvent(LogLines(), "tls_handshake_success", "scheme=https port=443", reopened),
            std::string::npos);
  // Detected once: the reopened link is not probed again.
  const std::vector<std::string> after = LogLines();
  EXPECT_EQ(FindEvent(after, "endpoint_detect", "", detected + 1), std::string::npos);
}

}  // namespace

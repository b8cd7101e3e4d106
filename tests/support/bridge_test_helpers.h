#pragma once
// Shared fixtures of the bridge client tests: the diagnostic log read back as
// lines and bridge events, a collector for the client's answers, endpoint and
// answer builders, and a client linked to a camera simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/serial_http_client.h"
#include "tests/support/camera_simulator.h"

namespace bridge_test {

// "HH:MM:SS.mmm [tag] message"
struct LogLine {
  int64_t msOfDay = 0;
  std::string tag;
  std::string message;
};

// A line " evt=<name> <fields>" of the tag SerialBridge.
struct Event {
  size_t line = 0;  // index among all lines of the log
  int64_t msOfDay = 0;
  std::string name;
  std::string fields;  // everything after the blank behind the name
};

// Milliseconds of the day of a line's HH:MM:SS.mmm stamp.
int64_t StampMs(const std::string& line);
// False for a line without stamp and tag (left out of Lines()).
bool ParseLogLine(const std::string& text, LogLine& line);
std::vector<Event> ParseEvents(const std::vector<std::string>& texts);
// Indices of the lines of one event, in a snapshot of the log.
std::vector<size_t> EventLines(const std::vector<std::string>& texts, const std::string& name);
size_t IndexOfText(const std::vector<std::string>& lines, const std::string& text);

// Each test logs to a file of its own, named after the prefix, the process
// and the test, and removed when the test passed.
class BridgeLogTest : public ::testing::Test {
 protected:
  explicit BridgeLogTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;
  // Starts the log again, empty, for the next case of a table.
  void RestartLog() const;

  std::vector<std::string> LogTexts() const;  // every line, without its line end
  std::vector<LogLine> Lines() const;
  std::vector<std::string> Messages(const std::string& tag) const;
  std::vector<Event> Events() const;
  std::vector<Event> EventsNamed(const std::string& name) const;
  std::vector<std::string> EventFields(const std::string& name) const;
  std::vector<std::string> EventNames() const;
  bool WaitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                    size_t count = 1) const;

  std::string logPath_;

 private:
  std::string prefix_;
};

// Collects the answers the client hands to its response callback.
class Answers {
 public:
  SerialHttpClient::ResponseCallback Callback();
  bool WaitFor(size_t count, std::chrono::milliseconds timeout);
  std::vector<SerialHttpClient::HttpResponse> Snapshot();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SerialHttpClient::HttpResponse> list_;
};

// The link's timings cut down for tests that would otherwise wait out whole
// reads, open retries or handshake reads; counts and the reconnect window
// keep their values.
SerialHttpClient::Timings FastTimings();

SerialHttpClient::EndpointConfig Endpoint(SerialHttpClient::Scheme scheme, const std::string& host,
                                          int32_t port, bool verify = false);

std::string JsonAnswer(const std::string& body);
std::string JsonAnswer(int status, const std::string& reason, const std::string& body,
                       const std::string& extraHeaders = "");

// A started simulator and a client whose answers land in `answers`. The
// simulator is declared first so that the client stops before it.
struct Link {
  explicit Link(CameraSimulatorOptions options = {});
  // Sets the endpoint and starts the client without waiting.
  void Begin(const SerialHttpClient::EndpointConfig& endpoint);
  ::testing::AssertionResult Start(const SerialHttpClient::EndpointConfig& endpoint);
  ::testing::AssertionResult WaitLinkUp(std::chrono::milliseconds timeout = std::chrono::seconds(8));
  // Waits until the client has opened the channel `count` times in all.
  bool WaitForChannelOpens(int count);
  SerialHttpClient::HttpResponse Get(const std::string& path);

  CameraSimulator sim;
  Answers answers;
  SerialHttpClient client;
};

}  // namespace bridge_test

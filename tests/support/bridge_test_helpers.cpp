/*
 * Turns the diagnostic log file into records that tests can query, and runs a client against a
 * simulated camera. Log queries go one way: the file is read into texts, those are parsed into
 * lines or events, and the filters by tag or name work on the result. Nothing is cached, so a wait
 * repeats its query until enough events are there. On the link side, the simulator and the
 * response callback are in place before the client starts, and answers collect behind a mutex
 * until a test copies them out.
 */
#include "tests/support/bridge_test_helpers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/diag_log.h"
#include "tests/support/wait_until.h"

namespace bridge_test {

using namespace std::chrono_literals;

// The parts sit at fixed positions, so the line must begin with its stamp: 01:02:03.004 gives ((1
// * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The count starts again at midnight, so a later line
// can have the smaller value.
int64_t StampMs(const std::string& line) {
  return ((std::stoll(line.substr(0, 2)) * 60 + std::stoll(line.substr(3, 2))) * 60 +
          std::stoll(line.substr(6, 2))) * 1000 + std::stoll(line.substr(9, 3));
}

bool ParseLogLine(const std::string& text, LogLine& line) {
  const size_t close = text.find("] ");
  if (text.size() < 14 || close == std::string::npos) return false;
  line.msOfDay = StampMs(text);
  // The stamp takes 12 characters, then come a blank and the bracket, so the tag starts at index
  // 14.
  line.tag = text.substr(14, close - 14);
  line.message = text.substr(close + 2);
  return true;
}

std::vector<Event> ParseEvents(const std::vector<std::string>& texts) {
  std::vector<Event> events;
  for (size_t i = 0; i < texts.size(); ++i) {
    LogLine line;
    if (!ParseLogLine(texts[i], line)) continue;
    // Only one blank after the closing bracket was dropped, so the message of an event still
    // begins with the second one.
    if (line.tag != "SerialBridge" || line.message.rfind(" evt=", 0) != 0) continue;
    Event event;
    // Counts the skipped lines too, so it can be compared with an index that IndexOfText finds in
    // the same snapshot.
    event.line = i;
    event.msOfDay = line.msOfDay;
    const std::string rest = line.message.substr(5);
    // The one event name with blanks in it.
    const std::string writeFailed = "serialPort_   Write failed";
    // Cut at its first blank, that event would be named serialPort_ and the rest of the name would
    // land in the fields.
    const size_t end = rest.rfind(writeFailed, 0) == 0 ? writeFailed.size() : rest.find(' ');
    event.name = rest.substr(0, end);
    // With no blank after the name, end is npos: the whole rest is the name and the fields stay
    // empty.
    event.fields = end < rest.size() ? rest.substr(end + 1) : "";
    events.push_back(event);
  }
  return events;
}

std::vector<size_t> EventLines(const std::vector<std::string>& texts, const std::string& name) {
  std::vector<size_t> found;
  for (const Event& e : ParseEvents(texts)) {
    if (e.name == name) found.push_back(e.line);
  }
  return found;
}

// Gives the first match, or npos, which as the largest size_t compares as later than any real
// index: check for it before comparing orders.
size_t IndexOfText(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// ---- BridgeLogTest ---------------------------------------------------------

void BridgeLogTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  logPath_ = (std::filesystem::temp_directory_path() /
              (prefix_ + "_" + std::to_string(::getpid()) + "_" + info->name() + ".log"))
                 .string();
  RestartLog();
}

void BridgeLogTest::TearDown() {
  std::error_code ignored;
  // A failed test keeps its log for inspection. The error_code overload keeps a failed removal
  // from throwing.
  if (!HasFailure()) std::filesystem::remove(logPath_, ignored);
}

void BridgeLogTest::RestartLog() const { DiagLog::Init(true, logPath_); }

std::vector<std::string> BridgeLogTest::LogTexts() const {
  std::vector<std::string> texts;
  // Opened afresh on each call, so a running test sees what has reached the file by then. A file
  // that cannot be opened gives an empty list.
  std::ifstream in(logPath_, std::ios::binary);
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

// Lines that do not parse are dropped, so positions here can differ from those in LogTexts.
std::vector<LogLine> BridgeLogTest::Lines() const {
  std::vector<LogLine> lines;
  for (const std::string& text : LogTexts()) {
    LogLine line;
    if (ParseLogLine(text, line)) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> BridgeLogTest::Messages(const std::string& tag) const {
  std::vector<std::string> out;
  for (const LogLine& line : Lines()) {
    if (line.tag == tag) out.push_back(line.message);
  }
  return out;
}

std::vector<Event> BridgeLogTest::Events() const { return ParseEvents(LogTexts()); }

std::vector<Event> BridgeLogTest::EventsNamed(const std::string& name) const {
  std::vector<Event> out;
  for (const Event& e : Events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> BridgeLogTest::EventFields(const std::string& name) const {
  std::vector<std::string> out;
  for (const Event& e : EventsNamed(name)) out.push_back(e.fields);
  return out;
}

std::vector<std::string> BridgeLogTest::EventNames() const {
  std::vector<std::string> names;
  for (const Event& e : Events()) names.push_back(e.name);
  return names;
}

// Counts from the start of the current log, so events from before the call are included: to wait
// for a second occurrence, pass a count of 2.
bool BridgeLogTest::WaitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                                 size_t count) const {
  // Each look reads the whole log file: look less often than the default.
  return test_support::WaitUntil([&] { return EventsNamed(name).size() >= count; }, timeout, 20ms);
}

// ---- answers, endpoints, links ---------------------------------------------

SerialHttpClient::ResponseCallback Answers::Callback() {
  // The callback holds a plain pointer to this object, which must therefore outlive the client's
  // use of it; Link ensures that by declaring answers before client.
  return [this](SerialHttpClient::HttpResponse&& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(std::move(response));
    cv_.notify_all();
  };
}

bool Answers::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before the first sleep, and answers are never taken off the list, so
  // the count covers those that arrived earlier.
  return cv_.wait_for(lock, timeout, [&] { return list_.size() >= count; });
}

std::vector<SerialHttpClient::HttpResponse> Answers::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

SerialHttpClient::Timings FastTimings() {
  // Starts from the defaults, so a timing not set below keeps its normal value.
  SerialHttpClient::Timings timings;
  timings.openRetryDelayMs = 200;
  timings.portSettleMs = 20;
  timings.linkUpWaitMs = 300;
  timings.handshakeRetryPauseMs = 50;
  timings.handshakeRetrySpacingMs = 200;
  timings.closeChannelPauseMs = 20;
  timings.readTimeoutMs = 200;
  timings.tlsHandshakeReadMs = 300;
  return timings;
}

SerialHttpClient::EndpointConfig Endpoint(SerialHttpClient::Scheme scheme, const std::string& host,
                                          int32_t port, bool verify) {
  SerialHttpClient::EndpointConfig endpoint;
  endpoint.scheme = scheme;
  endpoint.host = host;
  endpoint.targetPort = port;
  endpoint.tlsVerifyPeer = verify;
  return endpoint;
}

std::string JsonAnswer(const std::string& body) { return JsonAnswer(200, "OK", body); }

std::string JsonAnswer(int status, const std::string& reason, const std::string& body,
                       const std::string& extraHeaders) {
  return CameraSimulator::MakeAnswer(status, reason, "application/json", body, extraHeaders);
}

Link::Link(CameraSimulatorOptions options) : sim(std::move(options)) {
  sim.Start();
  // Set before the client can be started, so that the first answer already finds its collector.
  client.SetResponseCallback(answers.Callback());
}

void Link::Begin(const SerialHttpClient::EndpointConfig& endpoint) {
  client.SetEndpoint(endpoint);
  client.Start(sim.PortPath(), 115200);
}

::testing::AssertionResult Link::Start(const SerialHttpClient::EndpointConfig& endpoint) {
  Begin(endpoint);
  return WaitLinkUp();
}

::testing::AssertionResult Link::WaitLinkUp(std::chrono::milliseconds timeout) {
  if (test_support::WaitUntil([&] { return client.IsLinkUp(); }, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "link never came up";
}

bool Link::WaitForChannelOpens(int count) {
  return sim.WaitForFrames(
      [count](const std::vector<CameraSimulator::FrameRecord>& frames) {
        // Recounted from zero over the recorded frames at each check, so opens from before the
        // call count: after one open, a reconnect is awaited with a count of 2.
        int opens = 0;
        for (const auto& frame : frames) opens += frame.IsControl(2) ? 1 : 0;
        return opens >= count;
      },
      8000ms);
}

SerialHttpClient::HttpResponse Link::Get(const std::string& path) {
  return client.SendRequest("GET", path, "", 2000);
}

}  // namespace bridge_test

// The whole service through its real binary, with the camera simulator on a
// pseudo-terminal behind "--serial", a real HTTP client and real WebSocket
// clients. The Wine cases run vantrel.exe with the pty linked as a COM port
// of the Wine prefix; they run when VANTREL_WINE_EXE names the program.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/core_test_util.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/event_client.h"
#include "tests/support/service_process.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using coretest::ScratchDir;
using e2e::EventClient;
using e2e::ServiceProcess;
using test_support::WaitUntil;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Set by the build. It may be a relative path, so SetUp() makes it absolute before linking to it.
const fs::path kBinary = VANTREL_BINARY;
constexpr auto kStartTimeout = 30s;
constexpr auto kEventTimeout = 15s;
constexpr auto kExitTimeout = 60s;
// Arrival times at the camera stand for the send times; a little jitter of
// the pty and the scheduler may bring two arrivals closer than their sends.
constexpr auto kArrivalSlack = 5ms;

// Replies and events are compared as whole text, so the key order and the spacing of these
// literals matter.
const char kConnected[] = R"({"message":"WebSocket connected successfully","type":"connected"})";
const char kQueued[] = R"({"queued":true,"success":true})";
const char kShutdownReply[] = R"({"message":"Service shutting down...","success":true})";
const char kIsoBody[] = R"({"code":0,"key":"iso","value":"800"})";

// Splits at newlines and drops one carriage return at the end of a line, so that output with
// Windows line ends compares like native output. Empty lines are kept, but a final newline adds
// none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Every expected line appears, in this order, among `lines`; an expected
// line ending in '*' matches any line that starts with the text before it.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
  // Moves only forward, so lines between two matches are skipped and no line serves two
  // expectations. With lines A, B, C, the expected A, C passes; C, A fails at A, because the
  // search starts behind C.
  size_t at = 0;
  for (const std::string& want : expected) {
    const bool prefix = !want.empty() && want.back() == '*';
    const std::string text = prefix ? want.substr(0, want.size() - 1) : want;
    while (at < lines.size() && !(prefix ? lines[at].rfind(text, 0) == 0 : lines[at] == text)) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// EVP_EncodeBlock writes 4 characters for each begun group of 3 bytes and then a NUL, which its
// result does not count. For 4 bytes the buffer is 4 * 2 + 1 = 9 long and the resize cuts it to 8.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The event that every WebSocket client gets for a camera answer.
std::string AnswerEvent(const std::string& path, int code, const std::string& contentType,
                        const std::string& body) {
  // The order of the keys here is free: nlohmann::json sorts them, and dump() writes them without
  // spaces, which gives the exact text that the tests wait for.
  Json event = {{"code", code},          {"content_type", contentType}, {"error", ""},
                {"ok", code >= 200 && code < 300}, {"path", path}, {"type", "serial_raw_response"}};
  // Image bytes need not be valid UTF-8, which dump() would refuse with an exception, so they
  // travel as base64. "body_bytes" counts the raw bytes, not the encoded characters.
  if (contentType.rfind("image/", 0) == 0) {
    event["body_b64"] = Base64(body);
    event["body_encoding"] = "base64";
    event["body_bytes"] = body.size();
  } else {
    event["body"] = body;
  }
  return event.dump();
}

// Matches on type and path alone, whatever the status or body. The path is captured by value, so
// the returned function may outlive the argument.
std::function<bool(const std::string&)> EventForPath(const std::string& path) {
  return [path](const std::string& frame) {
    // With exceptions off, text that is not JSON gives a discarded value, which is_object() turns
    // away.
    const Json event = Json::parse(frame, nullptr, false);
    return event.is_object() && event.value("type", "") == "serial_raw_response" &&
           event.value("path", "") == path;
  };
}

// Gives a copy of the first request whose target is equal, query included. Repeated targets would
// hide each other, which is why the tests number theirs with an extra query field.
std::optional<CameraSimulator::ReceivedRequest> FindRequest(const CameraSimulator& sim,
                                                            const std::string& target) {
  for (const auto& request : sim.Requests()) {
    if (request.target == target) return request;
  }
  return std::nullopt;
}

bool WaitForRequest(const CameraSimulator& sim, const std::string& target,
                    std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return FindRequest(sim, target).has_value(); }, timeout);
}

// How the service binary is started: natively through a link beside a
// "logs" folder, or under Wine.
class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates "bin" on the way to "bin/logs"; the link in the next step needs that folder.
    fs::create_directories(LogsDir());
    // A relative link target would be resolved from the link's own folder, hence the absolute
    // path.
    fs::create_symlink(fs::absolute(kBinary), dir_.path() / "bin" / "vantrel");
    sim_ = std::make_unique<CameraSimulator>();
  }
  void TearDown() override {
    if (service_) {
      // A failed test may leave it running; end it before the simulator.
      service_.reset();
    }
    // GoogleTest calls TearDown() even when SetUp() skipped or failed, so the simulator may not
    // exist. The check runs here for every test that has one, after the service has gone.
    if (sim_) {
      EXPECT_EQ(std::vector<std::string>{}, sim_->UnexpectedFrames());
    }
    std::error_code ec;
    // Gives the COM number back to other runs. The path is empty unless the Wine fixture claimed
    // one.
    if (!comLink_.empty()) fs::remove(comLink_, ec);
  }

  fs::path LogsDir() const { return dir_.path() / "bin" / "logs"; }
  fs::path CameraLink() const { return dir_.path() / "camera"; }
  std::string DiagLog() const { return coretest::ReadFile(LogsDir() / "tavik_diag.log"); }

  // Each look reads the whole log file: look less often than the default.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return DiagLog().find(text) != std::string::npos; }, timeout, 20ms);
  }

  // Points the camera link (what "--serial" names) at the simulator's pty.
  void LinkCamera(const CameraSimulator& sim) {
    std::error_code ec;
    // create_symlink fails on an existing name, so the old link goes first. The service keeps the
    // path it was given at launch while the pty behind it changes, which is how a camera is
    // plugged back in.
    fs::remove(CameraLink(), ec);
    fs::create_symlink(sim.PortPath(), CameraLink());
  }

  // Together with SerialName() this is what the Wine fixture replaces; StartService() builds the
  // same arguments for both.
  virtual std::unique_ptr<ServiceProcess> Launch(const std::vector<std::string>& args) {
    const std::string program = (dir_.path() / "bin" / "vantrel").string();
    return std::make_unique<ServiceProcess>(program, program, args, dir_.path());
  }
  virtual std::string SerialName() { return CameraLink().string(); }

  // Starts the simulator (when not yet) and the service on it, and waits
  // until HTTP is answered.
  void StartService(const std::vector<std::string>& extra = {}) {
    if (!simStarted_) sim_->Start();
    simStarted_ = true;
    LinkCamera(*sim_);
    port_ = e2e::FreePort();
    std::vector<std::string> args{"--serial", SerialName(), "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = Launch(args);
    ASSERT_TRUE(service_->WaitForStdout("[DeviceManager] Hotplug monitor started", kStartTimeout))
        << service_->Stdout() << service_->Stderr();
    ASSERT_TRUE(e2e::HttpGetWhenUp(port_, "/", kStartTimeout)) << service_->Stderr();
  }
  // A request sent before the link is up is refused for good after its
  // retries (250 ms), which a loaded machine may well take.
  void StartServiceWithLink(const std::vector<std::string>& extra = {}) {
    StartService(extra);
    ASSERT_TRUE(WaitUntil([this] { return sim_->ChannelIsUp(); }, kStartTimeout)) << DiagLog();
  }
  // Queues prefix + n for n = 0, 1, ... until one is answered at the client;
  // the answered target, or empty after the time-out.
  std::string SendUntilAnswered(const EventClient& client, const std::string& prefix,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string target = prefix + std::to_string(n);
      ExpectQueued(target);
      if (client.WaitFor(EventForPath(target), 500ms)) return target;
    }
    return {};
  }

  e2e::HttpReply Get(const std::string& target) {
    auto reply = e2e::HttpGet(port_, target);
    if (!reply) {
      // Records the failure but lets the test go on with an empty reply, so that the remaining
      // checks and the shutdown still run.
      ADD_FAILURE() << "no answer to " << target;
      return {};
    }
    return *reply;
  }
  // Checks that the service accepted the request, not that the camera answered. The answer comes
  // later as a WebSocket event, or not at all when the link is down.
  void ExpectQueued(const std::string& target) {
    const auto reply = Get(target);
    EXPECT_EQ(200, reply.status) << target;
    EXPECT_EQ(kQueued, reply.body) << target;
    EXPECT_EQ("application/json", reply.Header("Content-Type"));
  }
  std::unique_ptr<EventClient> Connect() {
    auto client = std::make_unique<EventClient>(port_);
    // Waiting for the greeting means that the client is fully connected before the caller queues a
    // request whose event it must see. The greeting must also be the very first frame.
    EXPECT_TRUE(client->WaitForText(kConnected, kEventTimeout));
    EXPECT_EQ(kConnected, client->Frames().at(0));
    return client;
  }

  void ExpectStopped(int expectedStatus = 0) {
    // The exit comes first, so that the output read next is complete. The farewell must be its
    // last line, with nothing printed behind it.
    EXPECT_EQ(expectedStatus, service_->WaitForExit(kExitTimeout)) << service_->Stderr();
    const auto lines = Lines(service_->Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("Service stopped.", lines.back()) << service_->Stdout();
  }
  // Follows the order of a clean stop: the HTTP reply comes while the service still runs, then
  // each client gets a close frame, then the process ends. The clients stay owned by the caller;
  // an empty list skips the close checks.
  void ShutdownByAction(const std::vector<EventClient*>& clients) {
    const auto reply = Get("/usbvideoctrl?action=shutdown");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(kShutdownReply, reply.body);
    for (EventClient* client : clients) {
      const auto close = client->WaitForClose(kExitTimeout);
      ASSERT_TRUE(close);
      // 1000 is the WebSocket code for a normal closure; a dropped connection would show 0 here.
      EXPECT_EQ(1000, close->code);
      EXPECT_EQ("Server shutting down", close->reason);
    }
    ExpectStopped();
  }

  // With "https_on" the probe's answer moves the link to port 443; a request
  // may race it and still go out in plain text, so this keeps asking until
  // one comes over TLS, and then expects its answer, decrypted, as an event.
  void ExpectAnsweredOverTls(const EventClient& client) {
    // Both callers have first switched the simulator to HttpsOn and given it kIsoBody as the
    // answer; without that the loop or the last check would run into its time-out.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kEventTimeout;
    std::optional<CameraSimulator::ReceivedRequest> secure;
    std::string target;
    for (int n = 0; !secure && std::chrono::steady_clock::now() < deadline; ++n) {
      target = "/ctrl/get?k=iso&n=" + std::to_string(n);
      ExpectQueued(target);
      // A request that went out in plain text is found as well, but leaves `secure` empty, so the
      // loop goes on with the next number.
      if (WaitForRequest(*sim_, target, 2s)) {
        const auto request = FindRequest(*sim_, target);
        if (request->tls) secure = request;
      }
    }
    ASSERT_TRUE(secure) << service_->Stderr();
    EXPECT_EQ(443, secure->port);
    EXPECT_EQ(443, sim_->LastNewChannelPort());
    // The loop ends as soon as a request came over TLS, so `target` still names that one.
    EXPECT_TRUE(client.WaitForText(AnswerEvent(target, 200, "application/json", kIsoBody),
                                   kEventTimeout));
  }

  // One run of the device actions on a fresh service; the mismatches found.
  std::vector<std::string> DeviceActionsRun(const CameraSimulator& other) {
    // Mismatches are collected, not asserted, because the caller may throw a disturbed run away
    // and try again; an EXPECT would already have failed the test.
    std::vector<std::string> failures;
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
    };
    auto expectReply = [&](const std::string& target, int status, const std::string& body) {
      const auto reply = Get(target);
      check(reply.status == status && reply.body == body,
            target + ": " + std::to_string(reply.status) + " " + reply.body + "\n  want " +
                std::to_string(status) + " " + body);
      check(reply.Header("Content-Type") == "application/json", target + ": content type");
    };
    StartService();
    if (::testing::Test::HasFatalFailure()) return {"start-up failed"};
    auto client = Connect();
    // Searches the frames received so far too, so an event that overtook its HTTP reply is not
    // missed.
    auto expectEvent = [&](const std::string& event) {
      check(client->WaitForText(event, kEventTimeout), "no event " + event);
    };
    const std::string serial = SerialName();

    expectReply("/usbvideoctrl?action=devices", 200,
                R"({"activeDeviceId":null,"devices":[],"success":true})");
    // The HTTP status is 404 while the "code" inside the body is 400. The refused delete further
    // down differs in the same way, with 500 outside and 400 inside.
    expectReply("/usbvideoctrl?action=getactive", 404,
                R"({"code":400,"error":true,"message":"No active device"})");

    // Ids are given in the order of registration, starting from "device1" on a fresh service. This
    // is why each run needs a new process.
    const Json first = {{"id", "device1"}, {"name", "Here"}, {"serialPort", serial}};
    expectReply("/usbvideoctrl?action=register&name=Here&serialPort=" + serial, 200,
                Json({{"device", first}, {"message", "Device registered successfully"},
                      {"success", true}}).dump());
    expectEvent(R"({"action":"added","deviceId":"device1","what":"deviceListChanged"})");
    // Registered without a name, so the service makes one up from the port.
    const Json second = {{"id", "device2"},
                         {"name", "Device on " + other.PortPath()},
                         {"serialPort", other.PortPath()}};
    expectReply("/usbvideoctrl?action=register&serialPort=" + other.PortPath(), 200,
                Json({{"device", second}, {"message", "Device registered successfully"},
                      {"success", true}}).dump());

    // The list shows each device with an added "active" flag. The first one registered is active
    // without a switch.
    Json listed = first, listedSecond = second;
    listed["active"] = true;
    listedSecond["active"] = false;
    const std::string list = Json({{"activeDeviceId", "device1"},
                                   {"devices", {listed, listedSecond}},
                                   {"success", true}}).dump();
    expectReply("/usbvideoctrl?action=devices", 200, list);
    // Both action names must give the same text.
    expectReply("/usbvideoctrl?action=listdevice", 200, list);

    // The switch moves the camera link to the other camera.
    expectReply("/usbvideoctrl?action=switch&deviceId=device2", 200,
                Json({{"device", second}, {"success", true}}).dump());
    expectEvent(Json({{"activeDeviceId", "device2"}, {"device", second},
                      {"type", "serial_raw_response"}, {"what", "deviceChanged"}}).dump());
    // The link needs time to move after the switch, so requests are repeated until one is
    // answered.
    const std::string answered = SendUntilAnswered(*client, "/ctrl/get?k=iso&on=other", kEventTimeout);
    check(!answered.empty(), "no answer from the other camera");
    // An answer alone does not tell which camera gave it, so the records of both simulators are
    // compared for that one target.
    check(FindRequest(other, answered).has_value(), "other camera not asked");
    check(!FindRequest(*sim_, answered), "first camera asked");

    // The active device cannot be deleted. Since the switch made device2 active, device1 can, and
    // a later switch to it must fail.
    expectReply("/usbvideoctrl?action=delete&deviceId=device2", 500,
                R"({"code":400,"error":true,"message":"Failed to delete device: Cannot remove )"
                R"(active device. Switch to another device first."})");
    expectReply("/usbvideoctrl?action=delete&deviceId=device1", 200,
                R"({"deviceId":"device1","message":"Device deleted successfully","success":true})");
    expectEvent(R"({"action":"removed","deviceId":"device1","what":"deviceListChanged"})");
    expectReply("/usbvideoctrl?action=switch&deviceId=device1", 400,
                R"({"code":400,"error":true,"message":"Failed to switch device: Device 'device1' )"
                R"(not found"})");
    return failures;
  }

  // Members are destroyed in reverse order, so the folder outlives the simulator and the service
  // that use it.
  ScratchDir dir_;
  std::unique_ptr<CameraSimulator> sim_;
  std::unique_ptr<ServiceProcess> service_;
  bool simStarted_ = false;
  fs::path comLink_;
  // Chosen anew by each StartService(); Get() and Connect() use the current one.
  int port_ = 0;
};

TEST_F(ServiceE2E, StartsAnswersThroughTheCameraAndStopsOnTheShutdownAction) {
  // Set before the service starts, so that no request can meet the simulator's default answer.
  sim_->SetResponse("/ctrl/get?k=iso", CameraSimulator::MakeAnswer(200, "OK", "application/json",
                                                                    kIsoBody));
  StartServiceWithLink();
  const std::string serial = SerialName();
  const auto out = Lines(service_->Stdout());
  // The two "[Perf]" lines end in a measured time, so they are matched by their beginning.
  EXPECT_TRUE(InOrder(out, {"[Diag] log file: " + (LogsDir() / "tavik_diag.log").string(),
                            "TavikCameraService startup", "HTTP Server Port: " + std::to_string(port_),
                            "User specified serial port: " + serial,
                            "Serial Bridge Port: " + serial, "Serial Bridge Baud: 115200",
                            "Serial Endpoint Scheme: auto", "Serial Endpoint Host: 127.0.0.1",
                            "Serial Endpoint Target Port: 80", "Serial Endpoint TLS Verify: on",
                            "[Perf] CameraControl::Initialize took *",
                            "Camera controller initialized",
                            "[Perf] CameraControl::OpenCamera took *",
                            "[DeviceManager] Hotplug monitor started"}))
      << service_->Stdout();
  // No camera on a test machine: the named port is not among the discovered.
  EXPECT_EQ(Lines(service_->Stderr()),
            (std::vector<std::string>{
                "Error: Specified serial port '" + serial + "' not found in discovered devices",
                "Available devices:", "  No devices discovered",
                "No serial device at startup, continue running and wait for hotplug..."}));

  // Two clients, to show that one camera answer is sent to each of them.
  auto first = Connect();
  auto second = Connect();

  ExpectQueued("/ctrl/get?k=iso");
  const std::string isoEvent = AnswerEvent("/ctrl/get?k=iso", 200, "application/json", kIsoBody);
  EXPECT_TRUE(first->WaitForText(isoEvent, kEventTimeout)) << first->Frames().back();
  EXPECT_TRUE(second->WaitForText(isoEvent, kEventTimeout)) << second->Frames().back();

  // No answer is set for this path, so the simulator's own picture is expected, and an image type
  // takes the base64 form of the event.
  const std::string thumbnail = "/app_data/thm_0001.jpg";
  ExpectQueued(thumbnail);
  EXPECT_TRUE(first->WaitForText(
      AnswerEvent(thumbnail, 200, "image/jpeg", CameraSimulator::FakeJpeg(thumbnail, 16384)),
      kEventTimeout));

  // Scheme detection with "https_on" off: the probe went out, the link stays
  // plain on port 80, and the probe's answer is not published.
  const auto iso = FindRequest(*sim_, "/ctrl/get?k=iso");
  ASSERT_TRUE(iso);
  EXPECT_EQ(80, iso->port);
  EXPECT_FALSE(iso->tls);
  EXPECT_EQ(80, sim_->LastNewChannelPort());
  EXPECT_TRUE(FindRequest(*sim_, "/ctrl/getbatch?catalog=security"));
  // A time-out of 0 looks just at the frames received so far. Two later camera answers have
  // arrived by now, so an event for the probe would have had time to show up.
  EXPECT_FALSE(first->WaitFor(EventForPath("/ctrl/getbatch?catalog=security"), 0ms));

  // Outside the camera paths the catch-all answers 404.
  const auto notFound = Get("/no/such/path?x=1");
  EXPECT_EQ(404, notFound.status);
  EXPECT_EQ("Not Found", notFound.body);
  EXPECT_EQ("Tavik usbvideo controller", notFound.Header("Server"));

  const std::string log = DiagLog();
  EXPECT_NE(std::string::npos, log.find("[SerialDispatcher] evt=start interval_ms=10")) << log;
  EXPECT_NE(std::string::npos, log.find("evt=client_start port=" + serial + " baud=115200")) << log;

  // Passes plain pointers; the test keeps both clients alive until their close frames are checked.
  ShutdownByAction({first.get(), second.get()});
}

TEST_F(ServiceE2E, PacesSendsAndSendsOnlyTheNewestPanTiltMove) {
  StartServiceWithLink();
  // The first send opens the link; the measured run starts behind it.
  ExpectQueued("/ctrl/get?k=iso&seq=0");
  ASSERT_TRUE(WaitForRequest(*sim_, "/ctrl/get?k=iso&seq=0", kEventTimeout));

  const std::string move = "/ctrl/pt?action=pt&pan_speed=5&tilt_speed=5&seq=";
  // Each with the gap that it asks for behind it.
  const std::vector<std::pair<std::string, int>> run = {
      {"/ctrl/get?k=iso&seq=1", 50},         {"/ctrl/get?k=iso&seq=2", 50},
      {"/ctrl/pt?action=query&detail=y&seq=3", 100}, {"/ctrl/get?k=shutter_time&seq=4", 100},
      {"/ctrl/get?k=iso&seq=5", 50},         {move + "8", 100},
      {"/ctrl/get?k=iso&seq=9", 50}};
  for (const auto& [target, gap] : run) {
    // Moves 6 and 7 are queued directly before 8, while earlier entries still wait for their gaps.
    // They are not in `run`, since they must never reach the camera.
    if (target == move + "8") {
      // Three moves while the worker is busy: one place in the queue, and
      // only the newest is sent.
      ExpectQueued(move + "6");
      ExpectQueued(move + "7");
    }
    ExpectQueued(target);
  }
  // The last entry is also sent last, so once it has arrived the others should be on record.
  ASSERT_TRUE(WaitForRequest(*sim_, run.back().first, kEventTimeout));

  for (size_t i = 1; i < run.size(); ++i) {
    const auto earlier = FindRequest(*sim_, run[i - 1].first);
    const auto later = FindRequest(*sim_, run[i].first);
    ASSERT_TRUE(earlier && later) << run[i].first;
    // The gap belongs to the earlier request. From seq=3 to seq=4 it is 100 ms, so at least 95 ms
    // must lie between the arrivals; from seq=1 to seq=2 it is 50 ms, so at least 45.
    EXPECT_GE(later->at - earlier->at, std::chrono::milliseconds(run[i - 1].second) - kArrivalSlack)
        << run[i - 1].first << " -> " << run[i].first;
    // A generous upper bound, which catches a stalled queue but not a slow machine.
    EXPECT_LT(later->at - earlier->at, 5s);
  }
  // Checked after move 8 and the request behind it have arrived, so the older moves are not merely
  // late.
  EXPECT_FALSE(FindRequest(*sim_, move + "6"));
  EXPECT_FALSE(FindRequest(*sim_, move + "7"));

  // A signal must lead to the same clean end as the shutdown action, with exit status 0.
  service_->Signal(SIGTERM);
  ExpectStopped();
}

TEST_F(ServiceE2E, LinkDownFromTheStartRetriesAndLogsTheFailure) {
  sim_->SetChannelUpPolicy(CameraSimulator::ChannelUp::Never);
  // Not StartServiceWithLink(), which would wait in vain for a channel that never comes up.
  StartService();
  ExpectQueued("/ctrl/get?k=iso");
  const std::string done =
      "[SerialReq] evt=ui_cmd_done path=/ctrl/get?k=iso code=203 ok=0 body_bytes=0 latency_ms=0 "
      "err=Camera is reconnecting";
  // This line closes the request, so the log read after it holds the retries as well.
  ASSERT_TRUE(WaitForLog(done, kEventTimeout)) << DiagLog();
  const std::string log = DiagLog();
  // Five attempts with a back-off of 50 ms make the 250 ms after which a request is given up.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_NE(std::string::npos,
              log.find("[SerialDispatcher]  evt=send_retry_203 id=1 source=ui attempt=" +
                       std::to_string(attempt) + " backoff_ms=50 path=/ctrl/get?k=iso"))
        << attempt << "\n" << log;
  }
  EXPECT_EQ(std::string::npos, log.find("attempt=6"));
  EXPECT_NE(std::string::npos, log.find("[SerialDispatcher]  evt=send_failed id=1 source=ui "
                                        "code=203 err=Camera is reconnecting"));
  // The failure was settled inside the service; the camera saw no request.
  EXPECT_TRUE(sim_->Requests().empty());
  service_->Signal(SIGTERM);
  ExpectStopped();
}

TEST_F(ServiceE2E, HttpsDetectedIsUsedWithoutVerificationAndPublishedDecrypted) {
  sim_->SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOn);
  sim_->SetResponse("/ctrl/get?k=iso", CameraSimulator::MakeAnswer(200, "OK", "application/json",
                                                                    kIsoBody));
  // Without this flag the self-signed certificate of the simulator is refused, as the next test
  // shows.
  StartService({"--serial-insecure"});
  // Printed before the line that StartService() waits for, so no further waiting is needed.
  EXPECT_TRUE(service_->WaitForStdout("Serial Endpoint TLS Verify: off\n", 0ms));
  auto client = Connect();
  ExpectAnsweredOverTls(*client);
  EXPECT_NE(std::string::npos, DiagLog().find("evt=tls_handshake_success"));
  ShutdownByAction({client.get()});
}

TEST_F(ServiceE2E, HttpsWithVerificationRefusesTheSelfSignedCamera) {
  sim_->SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOn);
  StartService();
  auto client = Connect();
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  while (!WaitForLog("evt=tls_handshake_failed", 200ms) &&
         std::chrono::steady_clock::now() < deadline) {
    ExpectQueued("/ctrl/get?k=iso");
  }
  ASSERT_TRUE(WaitForLog("evt=tls_handshake_failed", 0ms)) << DiagLog();
  EXPECT_TRUE(service_->WaitForStdout("Serial Endpoint TLS Verify: on\n", 0ms));
  // The console line follows the log line; its pipe may lag behind.
  EXPECT_TRUE(service_->WaitForStderr("[SerialBridge][TLS] Handshake failed: ", kEventTimeout))
      << service_->Stderr();
  // Nothing reached the camera's web server inside TLS, and no answer of it
  // was published.
  for (const auto& request : sim_->Requests()) EXPECT_FALSE(request.tls) << request.target;
  EXPECT_FALSE(sim_->TlsHandshakeDone());
  service_->Signal(SIGTERM);
  ExpectStopped();
}

TEST_F(ServiceE2E, CameraUnpluggedAndPluggedBackWhileRequestsFlow) {
  StartServiceWithLink();
  auto client = Connect();
  ExpectQueued("/ctrl/get?k=iso&before=1");
  // Proves that the link works first, so that the later answer shows a recovery.
  ASSERT_TRUE(client->WaitFor(EventForPath("/ctrl/get?k=iso&before=1"), kEventTimeout));

  // Unplugged: the pty goes away; requests go on meanwhile.
  sim_->ClosePty();
  // Keeps requests coming for about half a second without a camera. The service must go on
  // accepting them; whether they are ever answered is not checked.
  for (int n = 0; n < 5; ++n) {
    ExpectQueued("/ctrl/get?k=iso&unplugged=" + std::to_string(n));
    std::this_thread::sleep_for(100ms);
  }
  // Plugged back: a new pty behind the same path.
  auto replugged = std::make_unique<CameraSimulator>();
  replugged->Start();
  // The service is not restarted or told anything: the path from its command line now leads to the
  // new pty.
  LinkCamera(*replugged);
  ASSERT_FALSE(SendUntilAnswered(*client, "/ctrl/get?k=iso&after=", 30s).empty()) << DiagLog();
  // One more request after the first answer, to show that the link stays up and leads to the new
  // simulator.
  ExpectQueued("/ctrl/get?k=iso&later=1");
  EXPECT_TRUE(client->WaitFor(EventForPath("/ctrl/get?k=iso&later=1"), kEventTimeout));
  EXPECT_TRUE(FindRequest(*replugged, "/ctrl/get?k=iso&later=1"));
  service_->Signal(SIGTERM);
  ExpectStopped();
  // TearDown() checks just the fixture's own simulator, so this one is checked here.
  EXPECT_EQ(std::vector<std::string>{}, replugged->UnexpectedFrames());
}

// The device actions change the registry that every hot-plug rediscovery
// rebuilds, and other tests on the machine may raise real device events: a
// run during which the service refreshed its device list is tried again.
TEST_F(ServiceE2E, DeviceActionsRegisterSwitchAndDelete) {
  CameraSimulator other;
  other.Start();
  std::vector<std::string> failures;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    failures = DeviceActionsRun(other);
    // Read now, because the next run replaces the service and its output with it.
    const bool disturbed =
        service_->Stdout().find("[DeviceManager] Refreshing device list...") != std::string::npos;
    // The client of the run was local to DeviceActionsRun() and is gone, so no close frames are
    // expected.
    ShutdownByAction(std::vector<EventClient*>{});
    // A failure counts at once when no refresh can explain it. After three attempts the last
    // result stands either way.
    if (failures.empty() || !disturbed) break;
    // Each run uses the same targets again, so records of the last one could pass for requests of
    // the next.
    other.ClearRecords();
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(std::vector<std::string>{}, other.UnexpectedFrames());
}

TEST_F(ServiceE2E, SignalDuringTheShutdownDelayStopsOnceAndASecondInstanceIsRefused) {
  StartService();
  // Gets a free port of its own, so the refusal cannot come from a port already in use.
  auto second = Launch({"--port", std::to_string(e2e::FreePort())});
  EXPECT_EQ(255, second->WaitForExit(kExitTimeout));
  EXPECT_EQ("Vantrel is already running!\n", second->Stderr());
  // The log starts before the guard is looked at.
  EXPECT_EQ("[Diag] log file: " + (LogsDir() / "tavik_diag.log").string() + "\n",
            second->Stdout());

  auto client = Connect();
  const auto reply = Get("/usbvideoctrl?action=shutdown");
  EXPECT_EQ(kShutdownReply, reply.body);
  // Within the 500 ms before the shutdown action runs.
  service_->Signal(SIGTERM);
  ExpectStopped();
  const std::string out = service_->Stdout();
  // The first and the last occurrence are at the same place, so the text was printed once.
  // ExpectStopped() has already shown that it is there.
  EXPECT_EQ(out.find("Service stopped."), out.rfind("Service stopped."));
  // Checks that the connection ended, not with which code, since the signal and the action both
  // ask for the stop.
  EXPECT_TRUE(client->WaitForClose(kEventTimeout));
}

TEST_F(ServiceE2E, TwoShutdownActionsStopOnce) {
  StartService();
  auto client = Connect();
  EXPECT_EQ(kShutdownReply, Get("/usbvideoctrl?action=shutdown").body);
  // The second request comes while the first is still pending and must get the same reply.
  EXPECT_EQ(kShutdownReply, Get("/usbvideoctrl?action=shutdown").body);
  const auto close = client->WaitForClose(kExitTimeout);
  ASSERT_TRUE(close);
  EXPECT_EQ(1000, close->code);
  ExpectStopped();
  const std::string out = service_->Stdout();
  EXPECT_EQ(out.find("Service stopped."), out.rfind("Service stopped."));
}

TEST_F(ServiceE2E, DeviceEventReachesEveryClient) {
  // A real uevent: writing "add" to a device's uevent file makes the kernel
  // announce it again, which needs root.
  const char* const kUevent = "/sys/class/tty/ttyS0/uevent";
  if (access(kUevent, W_OK) != 0) GTEST_SKIP() << kUevent << " is not writable here";
  StartService();
  auto first = Connect();
  auto second = Connect();
  { std::ofstream(kUevent) << "add"; }
  const std::string event = R"({"type":"serial_raw_response","what":"deviceListChanged"})";
  EXPECT_TRUE(first->WaitForText(event, kEventTimeout)) << service_->Stdout();
  EXPECT_TRUE(second->WaitForText(event, kEventTimeout));
  EXPECT_TRUE(service_->WaitForStdout("[DeviceManager] Refreshing device list...", kEventTimeout));
  service_->Signal(SIGTERM);
  ExpectStopped();
}

// vantrel.exe under Wine: the simulator's pty is a COM port of the prefix,
// HTTP and WebSocket come from the Linux side.
class WineServiceE2E : public ServiceE2E {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("VANTREL_WINE_EXE");
    const char* wine = std::getenv("VANTREL_WINE");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!exe || !wine || !prefix) GTEST_SKIP() << "VANTREL_WINE_EXE, VANTREL_WINE, WINEPREFIX unset";
    wine_ = wine;
    ServiceE2E::SetUp();
    // Beside the test's "logs" folder, as natively: the log stays out of the
    // prefix's temporary folder.
    exe_ = dir_.path() / "bin" / "vantrel.exe";
    fs::create_symlink(fs::absolute(exe), exe_);
    // A COM number that no other run holds; the link is the claim.
    const fs::path dosdevices = fs::path(prefix) / "dosdevices";
    for (int n = 41; n <= 60 && comLink_.empty(); ++n) {
      const fs::path link = dosdevices / ("com" + std::to_string(n));
      if (symlink(CameraLink().c_str(), link.c_str()) == 0) {
        comLink_ = link;
        comName_ = "COM" + std::to_string(n);
      }
    }
    ASSERT_FALSE(comLink_.empty()) << "no free COM number in " << dosdevices;
  }
  std::unique_ptr<ServiceProcess> Launch(const std::vector<std::string>& args) override {
    std::vector<std::string> all{exe_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ServiceProcess>(wine_, wine_, all, dir_.path());
  }
  std::string SerialName() override { return comName_; }

  fs::path exe_;
  std::string wine_, comName_;
};

TEST_F(WineServiceE2E, AnswersThroughTheCameraOverSchannelAndStopsOnTheShutdownAction) {
  sim_->SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOn);
  sim_->SetResponse("/ctrl/get?k=iso", CameraSimulator::MakeAnswer(200, "OK", "application/json",
                                                                    kIsoBody));
  StartService({"--serial-insecure"});
  EXPECT_TRUE(InOrder(Lines(service_->Stdout()),
                      {"TavikCameraService startup", "HTTP Server Port: " + std::to_string(port_),
                       "User specified serial port: " + comName_, "Serial Bridge Port: " + comName_,
                       "Serial Bridge Baud: 115200", "Serial Endpoint Scheme: auto",
                       "Serial Endpoint Host: 127.0.0.1", "Serial Endpoint Target Port: 80",
                       "Serial Endpoint TLS Verify: off", "Camera controller initialized",
                       "[DeviceManager] Hotplug monitor started"}))
      << service_->Stdout();
  // InOrder() rather than equality, so that other lines on stderr do not fail the test.
  EXPECT_TRUE(InOrder(Lines(service_->Stderr()),
                      {"No serial device at startup, continue running and wait for hotplug..."}));
  auto first = Connect();
  auto second = Connect();
  // The same TLS check as in the native test, with both clients open so that each must get its
  // close frame at the end.
  ExpectAnsweredOverTls(*first);
  ShutdownByAction({first.get(), second.get()});
}

}  // namespace

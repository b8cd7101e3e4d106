// The camera controller without a camera on the line: the property table and
// query paths, the settings and the endpoint that Initialize builds from
// them, sends without a client or with the link down, the unsupported
// continuous-move calls, the timing line, and the poll thread's schedule
// driven through its clock seam. Runs natively and under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "camera/camera_control.h"
#include "core/platform.h"
#include "tests/camera/camera_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Peer = CameraControlTestPeer;
using Scheme = SerialHttpClient::Scheme;
using camera_test::FakePollClock;
using test_support::WaitUntil;

TEST(CameraPropertyTest, NamesMapToIds) {
  // The last row is four bytes long and ends in a zero byte. A lookup that went through a C string
  // would stop at "pan" and answer 6, so names must be compared at their full length. Case is
  // ignored, and aliases share an id: "mwb" and "white_balance" both give 14.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"exposure", 3}, {"lens_focus_pos", 4}, {"zoom", 5}, {"lens_zoom_pos", 5},
      {"pan", 6}, {"PAN", 6}, {"PaN", 6}, {"tilt", 7}, {"iris", 8}, {"roll", 9},
      {"brightness", 10}, {"contrast", 11}, {"saturation", 12}, {"sharpness", 13},
      {"mwb", 14}, {"white_balance", 14}, {"gain", 15}, {"iso", 16},
      {"backlightcompensation", 17}, {"backlight_compensation", 17}, {"hue", 18},
      {"gamma", 19}, {"shutter_time", 20}, {"shutter_speed", 20}, {"shutter_angle", 20},
      {"shutter_operation", 21}, {"sht_operation", 21}, {"wb", 22}, {"focus", 23},
      {"remain", 24}, {"stream_status", 25},
      // Nothing is trimmed, and only whole names count.
      {" pan", -1}, {"pan ", -1}, {"", -1}, {"focus_pos", -1}, {"p\xC3\xA4n", -1},
      {std::string("pan\0", 4), -1}};
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(CameraControl::PropertyIdFromName(name), id) << "name \"" << name << "\"";
  }
}

TEST(CameraPropertyTest, QueryPathsByIdAndNoneLeavesOutputUntouched) {
  const std::vector<std::pair<int32_t, std::string>> withPath = {
      {3, "/ctrl/get?k=exposure"}, {4, "/ctrl/get?k=lens_focus_pos"},
      {5, "/ctrl/get?k=lens_zoom_pos"}, {6, "/ctrl/pt?action=query&detail=y"},
      {7, "/ctrl/pt?action=query&detail=y"}, {10, "/ctrl/get?k=brightness"},
      {11, "/ctrl/get?k=contrast"}, {12, "/ctrl/get?k=saturation"}, {14, "/ctrl/get?k=mwb"},
      {16, "/ctrl/get?k=iso"}, {20, "/ctrl/get?k=shutter_time"}, {21, "/ctrl/get?k=sht_operation"},
      {22, "/ctrl/get?k=wb"}, {23, "/ctrl/get?k=focus"}};
  for (const auto& [id, expected] : withPath) {
    // Seeding the output shows that a hit replaces the string instead of appending to it.
    std::string path = "old";
    EXPECT_TRUE(CameraControl::GetQueryPath(id, path)) << "id " << id;
    EXPECT_EQ(path, expected) << "id " << id;
  }
  // A name does not imply a query path: 8, 9 and 13 are named in the table above but cannot be
  // queried. 0, 1, 2, 26, -1 and 1000 lie outside the named ids 3 to 25 and must fail the same
  // way.
  for (int32_t id : {8, 9, 13, 15, 17, 18, 19, 24, 25, 0, 1, 2, 26, -1, 1000}) {
    std::string path = "untouched";
    EXPECT_FALSE(CameraControl::GetQueryPath(id, path)) << "id " << id;
    EXPECT_EQ(path, "untouched") << "id " << id;
  }
}

TEST(CameraPropertyTest, FirstLookupsFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  // Threads only count mismatches; the check waits until all of them are joined.
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (CameraControl::PropertyIdFromName("white_balance") != 14) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

class CameraControlTest : public camera_test::CameraLogTest {};

// "[Perf] <name> took <digits> ms"
bool IsPerfLine(const std::string& line, const std::string& name) {
  const std::string head = "[Perf] " + name + " took ";
  const std::string tail = " ms";
  // The size test demands at least one character between head and tail, and keeps the substr
  // length below from wrapping round. For the name "A" the head has 14 characters and the tail 3,
  // so a line needs 18 or more.
  if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(CameraControlTest, SettersKeepTheirRanges) {
  CameraControl camera;
  EXPECT_EQ(Peer::SerialPort(camera), platform::kDefaultSerialPort);
  EXPECT_EQ(Peer::Scheme(camera), "http");
  EXPECT_EQ(Peer::TargetPort(camera), 80);

  struct Step {
    const char* what;
    std::function<void(CameraControl&)> apply;
    std::string scheme;
    int32_t port;
  };
  // The steps run on one camera and build on each other. Setting a scheme also resets the port, to
  // 443 for https and 80 otherwise, while a port outside 1 to 65535 changes nothing: 81 survives
  // both 0 and 65536, 65535 replaces it, and the unknown scheme brings back 80.
  const std::vector<Step> steps = {
      {"HTTPS upper case", [](CameraControl& c) { c.SetEndpointScheme("HTTPS"); }, "https", 443},
      {"port 81 after the scheme wins", [](CameraControl& c) { c.SetEndpointPort(81); }, "https", 81},
      {"port 0 ignored", [](CameraControl& c) { c.SetEndpointPort(0); }, "https", 81},
      {"port 65536 ignored", [](CameraControl& c) { c.SetEndpointPort(65536); }, "https", 81},
      {"port 65535 kept", [](CameraControl& c) { c.SetEndpointPort(65535); }, "https", 65535},
      {"unknown scheme is auto", [](CameraControl& c) { c.SetEndpointScheme("gopher"); }, "auto", 80},
      {"Http resets the port", [](CameraControl& c) { c.SetEndpointScheme("Http"); }, "http", 80},
      {"empty scheme is auto", [](CameraControl& c) { c.SetEndpointScheme(""); }, "auto", 80},
  };
  for (const Step& step : steps) {
    step.apply(camera);
    EXPECT_EQ(Peer::Scheme(camera), step.scheme) << step.what;
    EXPECT_EQ(Peer::TargetPort(camera), step.port) << step.what;
  }

  // Zero and negative rates are dropped, so the default survives both calls.
  camera.SetBaudRate(0);
  camera.SetBaudRate(-9600);
  EXPECT_EQ(Peer::BaudRate(camera), 115200);
  camera.SetBaudRate(9600);
  EXPECT_EQ(Peer::BaudRate(camera), 9600);
  camera.SetEndpointHost("");
  EXPECT_EQ(Peer::Host(camera), "127.0.0.1");
  camera.SetEndpointHost("camera.local");
  EXPECT_EQ(Peer::Host(camera), "camera.local");
}

TEST_F(CameraControlTest, InitializeBuildsTheEndpointFromTheSettings) {
  struct Case {
    std::string scheme;
    int32_t port;  // 0: not set after the scheme
    std::string host;
    bool verify;
    Scheme wantScheme;
    int32_t wantPort;
  };
  const std::vector<Case> cases = {
      {"https", 0, "cam", true, Scheme::Https, 443},
      {"http", 0, "", false, Scheme::Http, 80},
      {"AUTO", 0, "h", true, Scheme::Auto, 80},
      {"https", 8443, "h", false, Scheme::Https, 8443},
      {"whatever", 0, "h", true, Scheme::Auto, 80},
  };
  for (const Case& c : cases) {
    CameraControl camera;
    camera.SetSerialPort(camera_test::MissingPortName());
    camera.SetEndpointScheme(c.scheme);
    // The port has to follow the scheme, which resets it: in the other order 8443 would turn back
    // into 443.
    if (c.port != 0) camera.SetEndpointPort(c.port);
    camera.SetEndpointHost(c.host);
    camera.SetTlsVerify(c.verify);
    // Initialize returns 0 although this port can never open. Success means that the client was
    // started, not that the link is up.
    EXPECT_EQ(camera.Initialize(), 0);
    const SerialHttpClient::EndpointConfig endpoint = Peer::Endpoint(camera);
    EXPECT_EQ(endpoint.scheme, c.wantScheme) << c.scheme;
    EXPECT_EQ(endpoint.targetPort, c.wantPort) << c.scheme;
    EXPECT_EQ(endpoint.host, c.host.empty() ? "127.0.0.1" : c.host) << c.scheme;
    EXPECT_EQ(endpoint.tlsVerifyPeer, c.verify) << c.scheme;
    EXPECT_TRUE(Peer::ClientRunning(camera));
  }
}

TEST_F(CameraControlTest, SendWithoutClientOrLinkFails) {
  CameraControl camera;
  camera.SetSerialPort(camera_test::MissingPortName());
  camera.ReleaseSerialClient();
  camera.ReleaseSerialClient();  // a second release finds nothing
  EXPECT_FALSE(Peer::HasClient(camera));

  std::string error;
  int32_t status = 0;
  // The status tells the two failures apart: 500 when there is no client, 203 when a client exists
  // but its link is down.
  EXPECT_FALSE(camera.SendRequest("/ctrl/get?k=iso", 1000, &error, &status));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(error, "No Serial Client initialized");
  EXPECT_FALSE(camera.SendRequest("/ctrl/get?k=iso", 1000));  // no outputs at all

  // Initialize creates a new client; the port never opens, so the link is down.
  camera.Initialize();
  EXPECT_TRUE(Peer::HasClient(camera));
  EXPECT_FALSE(camera.SendRequest("/ctrl/get?k=iso", 1000, &error, &status));
  EXPECT_EQ(status, 203);
  EXPECT_EQ(error, "Camera is reconnecting");
  error = "stale";
  EXPECT_FALSE(camera.SendRequest("/ctrl/get?k=iso", 1000, &error, nullptr));
  EXPECT_EQ(error, "Camera is reconnecting");

  // After a shutdown the client is gone, not merely unlinked, so the send fails with 500 again.
  // The status still holds 203 from the earlier send, which makes the 500 proof of a fresh write.
  camera.Shutdown();
  camera.Shutdown();
  EXPECT_FALSE(camera.SendRequest("/ctrl/get?k=iso", 1000, nullptr, &status));
  EXPECT_EQ(status, 500);
}

TEST_F(CameraControlTest, PtzSpeedCapabilitiesAndVelocity) {
  CameraControl camera;
  using Speeds = std::map<int32_t, int32_t>;
  EXPECT_EQ(Peer::PtzSpeeds(camera), (Speeds{{6, 50}, {7, 50}}));
  // A speed of zero or less removes the id from the map; a positive one inserts or replaces it.
  // The id is not limited to pan and tilt: 9 is stored like the others.
  camera.SetPtzSpeed(6, 0);
  EXPECT_EQ(Peer::PtzSpeeds(camera), (Speeds{{7, 50}}));
  camera.SetPtzSpeed(6, 80);
  EXPECT_EQ(Peer::PtzSpeeds(camera), (Speeds{{6, 80}, {7, 50}}));
  camera.SetPtzSpeed(7, -5);
  EXPECT_EQ(Peer::PtzSpeeds(camera), (Speeds{{6, 80}}));
  camera.SetPtzSpeed(9, 3);
  EXPECT_EQ(Peer::PtzSpeeds(camera), (Speeds{{6, 80}, {9, 3}}));

  // The refusal depends on neither argument: pan and tilt, which do have speeds, are treated like
  // unknown ids, and velocity 0 is not accepted as a stop.
  for (int32_t id : {-1, 0, 5, 6, 7, 25, 99}) {
    const CameraControl::PropertyCapabilities caps = camera.GetPropertyCapabilities(id);
    EXPECT_FALSE(caps.supported);
    EXPECT_FALSE(caps.continuous);
    for (int32_t velocity : {-100, 0, 1, 100}) {
      const HRESULT hr = camera.SetContinuousVelocity(id, velocity);
      EXPECT_EQ(hr, E_NOTIMPL);
      // HRESULT is signed and a failure has its top bit set, so the value is negative; the cast
      // compares the bit pattern instead.
      EXPECT_EQ(static_cast<uint32_t>(hr), 0x80004001u);
      EXPECT_TRUE(FAILED(hr));
    }
  }
}

TEST_F(CameraControlTest, OpenCameraAndInitializePrintTheirTimingLines) {
  CameraControl camera;
  camera.SetSerialPort(camera_test::MissingPortName());
  std::stringstream captured;
  // std::cout must get its own buffer back before an assertion can leave the test: captured dies
  // with the scope, and later output would go into a dead buffer. The two results are therefore
  // stored here and checked after the swap back.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  const int32_t openResult = camera.OpenCamera(-1);
  const int32_t initResult = camera.Initialize();
  std::cout.rdbuf(old);
  EXPECT_EQ(openResult, 0);
  EXPECT_EQ(initResult, 0);
  // gtest's regex dialects differ between the platforms: checked by hand.
  std::vector<std::string> lines;
  std::istringstream text(captured.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << captured.str();
  EXPECT_TRUE(IsPerfLine(lines[0], "CameraControl::OpenCamera")) << lines[0];
  EXPECT_TRUE(IsPerfLine(lines[1], "CameraControl::Initialize")) << lines[1];
  // getline also accepts a last line without a newline, so the ending is checked on the raw text.
  EXPECT_EQ(captured.str().back(), '\n');
}

TEST_F(CameraControlTest, PollWithoutClientSleepsOneSecondAndSendsNothing) {
  // Declared before the camera so that it is destroyed after it: the clock functions handed to the
  // camera point back into this object.
  FakePollClock clock;
  CameraControl camera(clock.Clock());
  camera.ReleaseSerialClient();
  camera.StartPolling();
  camera.StartPolling();  // a second start does nothing
  // 130 sleeps of 1000 ms make 130 fake seconds, while each costs only about a millisecond of real
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleeps().size() >= 130; }, 30s));  // > two minutes
  camera.StopPolling();
  camera.StopPolling();  // a second stop does nothing
  for (const auto& sleep : clock.Sleeps()) ASSERT_EQ(sleep, 1000ms);
}

// A device switch starts polling on the handler thread while the shutdown
// thread stops it: every stop must return, and the last one leaves no thread.
TEST_F(CameraControlTest, StartAndStopPollingFromTwoThreadsNeverHang) {
  FakePollClock clock;
  CameraControl camera(clock.Clock());
  camera.ReleaseSerialClient();
  std::promise<void> done;
  std::thread race([&] {
    std::atomic<bool> stopping{true};
    std::thread starter([&] {
      while (stopping.load()) camera.StartPolling();
    });
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) camera.StopPolling();
    stopping.store(false);
    starter.join();
    camera.StopPolling();
    done.set_value();
  });
  if (done.get_future().wait_for(30s) != std::future_status::ready) {
    // A stop joined a thread that a concurrent start had set running again.
    std::cerr << "StopPolling hangs in its join" << std::endl;
    std::abort();
  }
  race.join();
  const size_t sleeps = clock.Sleeps().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.Sleeps().size(), sleeps) << "a poll thread runs on after the last stop";
}

TEST_F(CameraControlTest, StopPollingEndsTheRealPauseAtOnce) {
  // The service's own clock: a stop (a device switch, the service's stop)
  // must not wait out the 3 s step or the 1 s pause without a client.
  for (const bool withClient : {true, false}) {
    CameraControl camera;
    if (!withClient) camera.ReleaseSerialClient();
    camera.StartPolling();
    std::this_thread::sleep_for(100ms);  // into its pause
    const auto begin = std::chrono::steady_clock::now();
    camera.StopPolling();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 700ms) << "client " << withClient;
  }
}

TEST_F(CameraControlTest, StopPollingOnThePollThreadIsRefused) {
  FakePollClock clock;
  CameraControl camera(clock.Clock());
  camera.ReleaseSerialClient();
  std::atomic<int> refusals{0};
  std::atomic<bool> tried{false};
  // The hook runs on the poll thread, so this StopPolling asks the thread to join itself. It must
  // throw resource_deadlock_would_occur instead of hanging; another error code would leave
  // refusals at 0 and fail the final check.
  clock.SetHook([&] {
    // Each sleep calls the hook until it is cleared; the exchange lets only the first one try.
    if (tried.exchange(true)) return;
    try {
      camera.StopPolling();
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_deadlock_would_occur) ++refusals;
    }
  });
  camera.StartPolling();
  ASSERT_TRUE(WaitUntil([&] { return tried.load(); }, 10s));
  // The refused stop still cleared the flag: the thread ends on its own, and
  // a new start after it runs a fresh thread.
  clock.SetHook(nullptr);
  camera.StartPolling();
  // Sleeps recorded so far are set aside, so the wait ends only if a thread goes on polling.
  const size_t before = clock.Sleeps().size();
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleeps().size() >= before + 3; }, 10s));
  camera.StopPolling();
  EXPECT_EQ(refusals.load(), 1);
}

}  // namespace

// The camera controller and dispatcher on the Windows camera link under
// Wine: COM port, Schannel, against native camera_sim processes that
// tests/bridge/wine_serial_http_client_test.sh starts on the Linux side.
// Without a scenario's variable its case is skipped.
//   VANTREL_TEST_COM_HTTP   camera_sim --probe off (plain http)
//   VANTREL_TEST_COM_HTTPS  camera_sim --probe off (https on 443)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "tests/camera/camera_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Dispatcher = SerialCommandDispatcher;
using Peer = CameraControlTestPeer;
using camera_test::FakePollClock;
using camera_test::Responses;
using test_support::WaitUntil;

// Wine, the COM link and the TLS handshake share a busy machine.
constexpr auto kWait = 30s;

std::vector<std::string> Paths(Responses& responses) {
  std::vector<std::string> paths;
  for (const auto& response : responses.Snapshot()) paths.push_back(response.path);
  return paths;
}

class CameraWineTest : public camera_test::CameraLogTest {
 protected:
  // Points the camera at the scenario's COM port and waits for the link.
  ::testing::AssertionResult Connect(CameraControl& camera, const char* variable, const std::string& scheme) {
    const char* port = std::getenv(variable);
    if (port == nullptr || *port == '\0') return ::testing::AssertionFailure() << variable << " not set";
    camera.SetSerialPort(port);
    camera.SetEndpointScheme(scheme);
    camera.SetTlsVerify(false);  // the simulator's generated certificate
    camera.Initialize();
    if (!WaitUntil([&] { return Peer::LinkUp(camera); }, kWait)) {
      return ::testing::AssertionFailure() << "link on " << port << " did not come up";
    }
    return ::testing::AssertionSuccess();
  }
  static bool Missing(const char* variable) { return std::getenv(variable) == nullptr; }
  // The camera on the scenario's port, with a started dispatcher whose raw
  // answers land in responses_.
  ::testing::AssertionResult BeginRelaying(const char* variable, const std::string& scheme) {
    ::testing::AssertionResult connected = Connect(camera_, variable, scheme);
    dispatcher_.Start();
    dispatcher_.SetRawResponseCallback(responses_.Callback());
    return connected;
  }

  CameraControl camera_;
  Dispatcher dispatcher_{&camera_, 1024, 10};
  Responses responses_;
};

TEST_F(CameraWineTest, AnswersReachTheRawCallbackAndMovesCollapse) {
  if (Missing("VANTREL_TEST_COM_HTTP")) GTEST_SKIP() << "VANTREL_TEST_COM_HTTP not set";
  ASSERT_TRUE(BeginRelaying("VANTREL_TEST_COM_HTTP", "http"));
  std::vector<std::string> expected;
  ASSERT_TRUE(camera_test::EnqueueMovesBehindBusyWorker(dispatcher_, expected));
  ASSERT_TRUE(responses_.WaitFor(expected.size(), kWait));
  std::this_thread::sleep_for(300ms);  // room for an answer that should not come
  dispatcher_.Stop();
  EXPECT_EQ(Paths(responses_), expected);
  const auto first = responses_.Snapshot().at(0);
  EXPECT_EQ(first.code, 200);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.contentType, "application/json");
}

TEST_F(CameraWineTest, PollQueriesGoOutInRotationOrder) {
  FakePollClock clock;
  CameraControl camera(clock.Clock());
  if (Missing("VANTREL_TEST_COM_HTTP")) GTEST_SKIP() << "VANTREL_TEST_COM_HTTP not set";
  Responses responses;
  camera.SetSerialResponseCallback(responses.Callback());
  ASSERT_TRUE(Connect(camera, "VANTREL_TEST_COM_HTTP", "http"));
  camera.StartPolling();
  ASSERT_TRUE(responses.WaitFor(3, kWait));
  camera.StopPolling();
  const auto paths = Paths(responses);
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"/ctrl/pt?action=query&detail=y", "/ctrl/get?k=lens_zoom_pos",
                                      "/ctrl/get?k=lens_focus_pos"}));
}

TEST_F(CameraWineTest, HttpsAnswersReachTheRawCallbackUntilTheDispatcherStops) {
  if (Missing("VANTREL_TEST_COM_HTTPS")) GTEST_SKIP() << "VANTREL_TEST_COM_HTTPS not set";
  ASSERT_TRUE(BeginRelaying("VANTREL_TEST_COM_HTTPS", "https"));
  ASSERT_TRUE(dispatcher_.EnqueueUiRequest("/ctrl/get?k=iso", 1000, nullptr));
  ASSERT_TRUE(responses_.WaitFor(1, kWait));
  EXPECT_EQ(responses_.Snapshot()[0].path, "/ctrl/get?k=iso");
  EXPECT_EQ(responses_.Snapshot()[0].code, 200);

  dispatcher_.Stop();
  std::string error;
  ASSERT_TRUE(camera_.SendRequest("/ctrl/get?k=wb", 5000, &error)) << error;
  ASSERT_TRUE(WaitForBridgeAnswer("/ctrl/get?k=wb", kWait));
  EXPECT_EQ(responses_.Count(), 1u);
}

}  // namespace

// The "/usbvideoctrl" dispatch, the speed and continuous-move checks, the
// camera path forwarding and the shutdown action, through the real web layer
// with a real HTTP client and a WebSocket client watching the events.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/api_test_support.h"
#include "tests/camera/camera_test_support.h"
#include "tests/support/outside_text.h"

namespace {

using namespace api_test;
namespace http = boost::beast::http;

// Takes the message alone, so a row's HTTP status and the code inside the body are checked
// separately: rows with status 404 and 500 use this helper too, while the 503 bodies are written
// out in full.
std::string Error(const std::string& message) { return ErrorBody(message); }

// Opens the WebSocket watcher before the first request, so that an event sent by the first row is
// not missed. The qualified call selects the version that takes a watcher. A row lists target,
// status, body and expected event, where nullopt means that no event may arrive.
void CheckRows(ApiService& service, const std::vector<Row>& rows) {
  auto watcher = service.Connect();
  api_test::CheckRows(service, *watcher, rows);
}

// Compares the dumped text, not the parsed values. nlohmann::json keeps object keys sorted, so the
// expected strings are in alphabetical order however the handler fills them in.
TEST(ApiJson, ErrorAndSuccessBodies) {
  EXPECT_EQ(ApiHandler::ErrorJson("x", 400).dump(), R"({"code":400,"error":true,"message":"x"})");
  EXPECT_EQ(ApiHandler::ErrorJson("busy", 503).dump(),
            R"({"code":503,"error":true,"message":"busy"})");
  EXPECT_EQ(ApiHandler::SuccessJson(nlohmann::json::object()).dump(), R"({"success":true})");
  // A null result counts like an empty object: both give the bare success body.
  EXPECT_EQ(ApiHandler::SuccessJson(nlohmann::json()).dump(), R"({"success":true})");
  EXPECT_EQ(ApiHandler::SuccessJson({{"speed", 5}}).dump(), R"({"speed":5,"success":true})");
  // A success value already in the result wins over the default true, so an operation can answer
  // with success false.
  EXPECT_EQ(ApiHandler::SuccessJson({{"success", false}}).dump(), R"({"success":false})");
}

// Leading white space and one sign are accepted, and reading stops at the first character that is
// not a digit: " 42abc" gives 42 and "1.5" gives 1. It fails when no digit follows the sign
// ("+-1", "- 1") or the number leaves 32 bits: 2147483647 passes and 2147483648 does not.
TEST(ApiJson, QueryNumberRule) {
  const std::vector<std::pair<std::string, std::optional<int32_t>>> rows = {
      {"42", 42},          {" 42abc", 42},       {"\t\n+7", 7},        {"-3", -3},
      {"1.5", 1},          {"0", 0},             {"007", 7},           {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},                {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},             {"99999999999999999999", std::nullopt},
      {"", std::nullopt},  {"fast", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
      {" ", std::nullopt}, {"- 1", std::nullopt}, {"x1", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    // A start value that no row expects, so a parse that reports success without storing a number
    // fails the comparison.
    int32_t value = 12345;
    const bool ok = ApiHandler::ParseQueryNumber(text, value);
    // Folds the result and the number into one optional: after a failure the content of value is
    // not looked at.
    EXPECT_EQ(ok ? std::optional<int32_t>(value) : std::nullopt, expected) << '"' << text << '"';
  }
}

// GoogleTest builds a new fixture for each test, so speeds, devices and a scheduled shutdown do
// not carry over from one test to the next.
class ActionTest : public ::testing::Test {
 protected:
  // Declared before the service, hence built first and destroyed last: the service's threads may
  // still log while it is being torn down.
  TestLog log_;
  ApiService service_;
};

// The rows fix the order of the dispatch. Action names are case-sensitive ("Devices" gets an empty
// 200), keys are not ("DEVICE" works). A known action wins over key and value; an unknown one
// falls through to the key, so action=nothing with key=device still asks for a value. For
// serial_query an absent path gives the empty reply, but an empty path is queued.
TEST_F(ActionTest, DispatchTable) {
  CheckRows(service_, {
      {"/usbvideoctrl", 200, "", std::nullopt},
      {"/usbvideoctrl?action=Devices", 200, "", std::nullopt},
      {"/usbvideoctrl?action=serial_query", 200, "", std::nullopt},
      {"/usbvideoctrl?action=devices&key=speed&value=5", 200,
       R"({"activeDeviceId":null,"devices":[],"success":true})", std::nullopt},
      {"/usbvideoctrl?action=listdevice", 200,
       R"({"activeDeviceId":null,"devices":[],"success":true})", std::nullopt},
      {"/usbvideoctrl?action=switch", 400, Error("Missing deviceId parameter"), std::nullopt},
      {"/usbvideoctrl?action=delete&deviceId=", 400, Error("Missing deviceId parameter"),
       std::nullopt},
      {"/usbvideoctrl?key=device", 400, Error("Missing value parameter"), std::nullopt},
      {"/usbvideoctrl?key=DEVICE&value=device2", 400,
       Error("Failed to switch device: Device 'device2' not found"), std::nullopt},
      {"/usbvideoctrl?action=nothing&key=device&value=", 400, Error("Missing value parameter"),
       std::nullopt},
      {"/usbvideoctrl?key=pan", 200, "", std::nullopt},
      {"/usbvideoctrl?continuous=1&direct=upleft", 400, Error("Pan or Tilt not supported"),
       std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fget%3Fk%3Diso", 200,
       R"({"queued":true,"success":true})", std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=", 200, R"({"queued":true,"success":true})",
       std::nullopt},
  });
}

// Bytes that are not UTF-8 in every parameter that an action reads: every
// reply is still JSON with the status of its action, and an error message
// that quotes the client's text carries U+FFFD for each invalid byte.
TEST_F(ActionTest, InvalidUtf8InEveryParameterStillAnswersJson) {
  // The three bytes of the replacement character in UTF-8, as they stand in the reply's body.
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::string noDevices = R"({"activeDeviceId":null,"devices":[],"success":true})";
  // Only the invalid byte is replaced: in %C3%28 the lead byte C3 lacks its continuation byte, so
  // it becomes U+FFFD and 28 stays as "(". %ED%A0%80 would encode a surrogate, which UTF-8
  // forbids, and yields three replacements. Registration refuses such text instead of replacing
  // it. In value=7%FF the number ends before the bad byte, so the speed 7 is set and announced.
  CheckRows(service_, {
      {"/usbvideoctrl?action=%FF", 200, "", std::nullopt},
      {"/usbvideoctrl?action=%C3%28&key=%FF&value=%FF", 200, "", std::nullopt},
      {"/usbvideoctrl?action=switch&deviceId=%FF", 400,
       Error("Failed to switch device: Device '" + r + "' not found"), std::nullopt},
      {"/usbvideoctrl?action=switch&deviceId=a%C3%28", 400,
       Error("Failed to switch device: Device 'a" + r + "(' not found"), std::nullopt},
      {"/usbvideoctrl?key=device&value=%C3%28", 400,
       Error("Failed to switch device: Device '" + r + "(' not found"), std::nullopt},
      {"/usbvideoctrl?key=Device&value=%ED%A0%80", 400,
       Error("Failed to switch device: Device '" + r + r + r + "' not found"), std::nullopt},
      {"/usbvideoctrl?action=delete&deviceId=%FF", 404, Error("Device not found"), std::nullopt},
      {"/usbvideoctrl?action=register&serialPort=%FF", 400,
       Error("Failed to register device: serialPort is not valid UTF-8"), std::nullopt},
      {"/usbvideoctrl?action=register&serialPort=COM9&name=%C0%80", 400,
       Error("Failed to register device: name is not valid UTF-8"), std::nullopt},
      {"/usbvideoctrl?action=devices&deviceId=%FF&name=%FF", 200, noDevices, std::nullopt},
      {"/usbvideoctrl?action=listdevice&value=%FF", 200, noDevices, std::nullopt},
      {"/usbvideoctrl?action=getactive&deviceId=%FF", 404, Error("No active device"),
       std::nullopt},
      {"/usbvideoctrl?key=speed&value=%FF", 400, Error("Invalid speed value"), std::nullopt},
      {"/usbvideoctrl?key=speed&value=7%FF", 200, R"({"speed":7,"success":true})",
       R"({"key":"speed","type":"serial_raw_response","value":7,"what":"ptzfChanged"})"},
      {"/usbvideoctrl?key=%FF&continuous=1&direct=left", 400, Error("Invalid property key"),
       std::nullopt},
      {"/usbvideoctrl?key=pan&continuous=%FF&direct=%FF", 400, Error("Property not supported"),
       std::nullopt},
      {"/usbvideoctrl?continuous=1&direct=UP%FFLEFT", 400, Error("Invalid property key"),
       std::nullopt},
      {"/usbvideoctrl?key=pan&continuous=1&direct=left&duration=%FF", 400,
       Error("Invalid duration or speed parameter"), std::nullopt},
      {"/usbvideoctrl?key=pan&continuous=1&direct=left&speed=%C3%28", 400,
       Error("Invalid duration or speed parameter"), std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fget%3Fk%3D%FF", 200,
       R"({"queued":true,"success":true})", std::nullopt},
      {"/usbvideoctrl?action=shutdown&deviceId=%FF", 200,
       R"({"message":"Service shutting down...","success":true})", std::nullopt},
  });
}

// The failing rows go from a missing value, through text without a number and overflow, to a
// number below 1. They come first so that the stored speeds can be compared with their start
// values before a setting succeeds.
TEST_F(ActionTest, SpeedSetting) {
  CheckRows(service_, {
      {"/usbvideoctrl?key=speed", 400, Error("Missing value parameter"), std::nullopt},
      {"/usbvideoctrl?key=speed&value=", 400, Error("Missing value parameter"), std::nullopt},
      {"/usbvideoctrl?key=speed&value=fast", 400, Error("Invalid speed value"), std::nullopt},
      {"/usbvideoctrl?key=speed&value=2147483648", 400, Error("Invalid speed value"),
       std::nullopt},
      {"/usbvideoctrl?key=speed&value=0", 400, Error("Speed must be greater than 0"),
       std::nullopt},
      {"/usbvideoctrl?key=speed&value=-3", 400, Error("Speed must be greater than 0"),
       std::nullopt},
  });
  using Speeds = std::map<int32_t, int32_t>;
  // Ids 6 and 7 are pan and tilt, as the velocities in the move test below show. Both still have
  // their initial speed 50.
  EXPECT_EQ(CameraControlTestPeer::PtzSpeeds(service_.Camera()), (Speeds{{6, 50}, {7, 50}}))
      << "a failed setting stores nothing";
  // The key is matched without regard to case, but the event names it "speed" in lower case.
  // %2042abc decodes to " 42abc" and is read as 42 by the query number rule.
  CheckRows(service_, {
      {"/usbvideoctrl?key=speed&value=80", 200, R"({"speed":80,"success":true})",
       R"({"key":"speed","type":"serial_raw_response","value":80,"what":"ptzfChanged"})"},
      {"/usbvideoctrl?key=SPEED&value=%2042abc", 200, R"({"speed":42,"success":true})",
       R"({"key":"speed","type":"serial_raw_response","value":42,"what":"ptzfChanged"})"},
  });
  // One setting writes both axes, and the later 42 replaces the 80.
  EXPECT_EQ(CameraControlTestPeer::PtzSpeeds(service_.Camera()), (Speeds{{6, 42}, {7, 42}}));
}

// With the camera controller itself, which supports no continuous move.
TEST_F(ActionTest, ContinuousMoveChecksWithTheCameraController) {
  // The rows add their parameters to this prefix. The last row spells its target out because it
  // gives "continuous" without a value, which also selects a move.
  const std::string move = "/usbvideoctrl?continuous=1";
  // Leaving out duration and speed is allowed, as the plain direct=left row gets past the number
  // checks, but an empty speed= is an error. Support is checked before the direction fits the
  // axis, so pan with "up" answers "Property not supported" here and "Invalid direction for pan"
  // with the double below. A diagonal direction ignores the key: zoom with UpLeft is judged by pan
  // and tilt.
  CheckRows(service_, {
      {move + "&key=pan", 400, Error("Missing direct parameter"), std::nullopt},
      {move + "&key=pan&direct=", 400, Error("Missing direct parameter"), std::nullopt},
      // Each check before the next: direction, then both numbers, then their signs.
      {move + "&key=pan&direct=&duration=abc", 400, Error("Missing direct parameter"),
       std::nullopt},
      {move + "&key=pan&direct=LEFT&duration=abc", 400,
       Error("Invalid duration or speed parameter"), std::nullopt},
      {move + "&key=pan&direct=left&duration=0&speed=abc", 400,
       Error("Invalid duration or speed parameter"), std::nullopt},
      {move + "&key=pan&direct=left&speed=", 400, Error("Invalid duration or speed parameter"),
       std::nullopt},
      {move + "&key=pan&direct=left&speed=99999999999", 400,
       Error("Invalid duration or speed parameter"), std::nullopt},
      {move + "&key=pan&direct=left&duration=0", 400, Error("Duration and speed must be positive"),
       std::nullopt},
      {move + "&key=pan&direct=left&speed=-1", 400, Error("Duration and speed must be positive"),
       std::nullopt},
      {move + "&key=pan&direct=left", 400, Error("Property not supported"), std::nullopt},
      {move + "&key=foo&direct=left", 400, Error("Invalid property key"), std::nullopt},
      {move + "&key=zoom&direct=UpLeft", 400, Error("Pan or Tilt not supported"), std::nullopt},
      {move + "&key=pan&direct=up", 400, Error("Property not supported"), std::nullopt},
      {"/usbvideoctrl?continuous&direct=in&key=lens_zoom_pos", 400, Error("Property not supported"),
       std::nullopt},
  });
}

// A controller double whose capabilities come from a table and which records
// every velocity call; only these rows need moves that succeed.
class MoveDouble {
 public:
  // The time of each call lets the test measure how long the axis moved, apart from the time of
  // the HTTP reply.
  struct Call {
    int32_t id;
    int32_t velocity;
    std::chrono::steady_clock::time_point at;
  };
  // The first flag stands for support, the second for continuous mode. Change this table and
  // startResult only between requests, since the test writes them without the lock.
  std::map<int32_t, CameraControl::PropertyCapabilities> caps;
  std::map<int32_t, HRESULT> startResult;  // per id, for a non-zero velocity

  // The lambdas keep a pointer to this object, so it must stay in place and alive as long as a
  // move can run.
  ApiHandler::ContinuousMoveCalls Calls() {
    ApiHandler::ContinuousMoveCalls calls;
    calls.capabilities = [this](int32_t id) {
      const auto it = caps.find(id);
      // An id without an entry gets default capabilities; the iso row expects these to count as
      // not supported.
      return it == caps.end() ? CameraControl::PropertyCapabilities{} : it->second;
    };
    calls.velocity = [this](int32_t id, int32_t velocity) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the result is chosen, so a refused start appears in the list as well.
      calls_.push_back({id, velocity, std::chrono::steady_clock::now()});
      const auto it = startResult.find(id);
      // Only a start can be refused; a stop, velocity 0, returns S_OK even for an id listed in
      // startResult.
      return velocity != 0 && it != startResult.end() ? it->second : S_OK;
    };
    return calls;
  }
  // Moves the list out and leaves an empty one, so that each row sees just the calls made since
  // the previous take.
  std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Drops the times, which differ from run to run, so that ids and velocities can be compared
// exactly and in order.
std::vector<std::pair<int32_t, int32_t>> Velocities(const std::vector<MoveDouble::Call>& calls) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& call : calls) out.emplace_back(call.id, call.velocity);
  return out;
}

TEST_F(ActionTest, ContinuousMovesWithAControllerThatSupportsThem) {
  MoveDouble camera;
  // Id 5 is supported without continuous mode; 6, 7 and 3 have both flags.
  camera.caps = {{5, {true, false}}, {6, {true, true}}, {7, {true, true}}, {3, {true, true}}};
  service_.Api().SetContinuousMoveCalls(camera.Calls());
  using Velocity = std::vector<std::pair<int32_t, int32_t>>;
  // The velocities are the expected controller calls in order, starts and stops together; an empty
  // list means that the request must be refused before the camera is touched.
  struct MoveRow {
    Row row;
    Velocity velocities;
  };
  const std::string move = "/usbvideoctrl?continuous=1";
  // Right and up are positive, left and down negative: downleft at speed 5 sends -5 to 6 and 7,
  // then 0 to both. A missing speed becomes 1, as in the tilt row. The reply gives the direction
  // in lower case but the property as the client wrote it ("Pan"), and a diagonal has no property
  // and reports "pan_tilt" in its event.
  const std::vector<MoveRow> rows = {
      {{move + "&key=Pan&direct=right&speed=20&duration=150", 200,
        R"({"direction":"right","duration":150,"mode":"continuous","property":"Pan","speed":20,"success":true})",
        R"({"key":"Pan","mode":"continuous_stopped","what":"ptzfChanged"})"},
       {{6, 20}, {6, 0}}},
      {{move + "&key=tilt&direct=DOWN&duration=20", 200,
        R"({"direction":"down","duration":20,"mode":"continuous","property":"tilt","speed":1,"success":true})",
        R"({"key":"tilt","mode":"continuous_stopped","what":"ptzfChanged"})"},
       {{7, -1}, {7, 0}}},
      {{move + "&direct=downleft&speed=5&duration=120", 200,
        R"({"direction":"downleft","duration":120,"mode":"continuous","speed":5,"success":true})",
        R"({"key":"pan_tilt","mode":"continuous_stopped","what":"ptzfChanged"})"},
       {{6, -5}, {7, -5}, {6, 0}, {7, 0}}},
      {{move + "&key=zoom&direct=UPRIGHT&speed=3&duration=10", 200,
        R"({"direction":"upright","duration":10,"mode":"continuous","speed":3,"success":true})",
        R"({"key":"pan_tilt","mode":"continuous_stopped","what":"ptzfChanged"})"},
       {{6, 3}, {7, 3}, {6, 0}, {7, 0}}},
      {{move + "&key=pan&direct=up", 400, Error("Invalid direction for pan"), std::nullopt}, {}},
      {{move + "&key=tilt&direct=left", 400, Error("Invalid direction for tilt"), std::nullopt},
       {}},
      {{move + "&key=zoom&direct=in", 400, Error("Property does not support continuous mode"),
        std::nullopt},
       {}},
      {{move + "&key=exposure&direct=in", 400,
        Error("Property does not support continuous control"), std::nullopt},
       {}},
      {{move + "&key=iso&direct=in", 400, Error("Property not supported"), std::nullopt}, {}},
  };
  // One watcher serves the whole loop, which replaces CheckRows because the controller calls have
  // to be read after each row.
  auto watcher = service_.Connect();
  for (const MoveRow& move : rows) {
    SCOPED_TRACE(move.row.target);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = service_.Get(move.row.target);
    EXPECT_EQ(reply.result_int(), move.row.status);
    EXPECT_EQ(reply.body(), move.row.body);
    EXPECT_EQ(service_.NextEventOrNone(*watcher), move.row.event);
    // The reply comes after the stop, so by now the stop is recorded and the list is complete.
    const auto calls = camera.TakeCalls();
    EXPECT_EQ(Velocities(calls), move.velocities);
    // A refused row has no calls, and front() and back() on an empty list would be undefined.
    if (move.row.status == 200) {
      // The stop follows the start by the duration, and the reply the stop.
      const int32_t duration = std::stoi(move.row.target.substr(move.row.target.find("duration=") + 9));
      // From the first start to the last stop; for a diagonal this is from the start of pan to the
      // stop of tilt. Only lower bounds are checked, as a busy machine may take longer.
      EXPECT_GE(calls.back().at - calls.front().at, std::chrono::milliseconds(duration));
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(duration));
    }
  }

  // A refused start answers 500 with code 400 and sends no stop, also not to
  // the axis that started.
  camera.startResult = {{7, E_NOTIMPL}};
  CheckRows(service_, {
      {move + "&direct=upleft", 500, Error("Failed to start continuous movement"), std::nullopt},
      {move + "&key=tilt&direct=up", 500, Error("Failed to start continuous movement"),
       std::nullopt},
  });
  // The diagonal starts pan at -1 and has tilt refused at 1; the second request adds the other
  // refused tilt start. No velocity 0 follows.
  EXPECT_EQ(Velocities(camera.TakeCalls()), (Velocity{{6, -1}, {7, 1}, {7, 1}}));
  // One axis without continuous mode is enough to refuse the whole diagonal.
  camera.caps[7] = {true, false};
  CheckRows(service_, {{move + "&direct=upleft", 400,
                        Error("Camera does not support continuous PTZ control"), std::nullopt}});
  // Support counts before continuous mode.
  camera.caps[6] = {true, false};
  // Now pan lacks continuous mode and tilt lacks support, so both messages could apply and the row
  // shows which one is given.
  camera.caps[7] = {false, false};
  CheckRows(service_, {{move + "&direct=upleft", 400, Error("Pan or Tilt not supported"),
                        std::nullopt}});
  // Covers both refused diagonals above: the capabilities are checked before either axis is
  // started.
  EXPECT_TRUE(camera.TakeCalls().empty());
}

TEST_F(ActionTest, ShutdownRunsOnceHalfASecondLater) {
  std::atomic<int> calls{0};
  // Not atomic: the handler writes it before it increments calls, and the test reads it after
  // seeing calls at 1, so the increment publishes the time.
  std::chrono::steady_clock::time_point calledAt;
  service_.Api().SetShutdownHandler([&] {
    calledAt = std::chrono::steady_clock::now();
    ++calls;
  });
  const std::string body = R"({"message":"Service shutting down...","success":true})";
  const auto start = std::chrono::steady_clock::now();
  // The second request arrives while the first is pending and gets the same reply without a second
  // run. Its speed parameters have no effect, as the action wins, so no speed event is expected.
  CheckRows(service_, {{"/usbvideoctrl?action=shutdown", 200, body, std::nullopt},
                       {"/usbvideoctrl?action=shutdown&key=speed&value=3", 200, body,
                        std::nullopt}});
  ASSERT_TRUE(test_support::WaitUntil([&] { return calls == 1; }, 10s));
  // The start was taken before the first request, so the full delay must lie between the two
  // times.
  EXPECT_GE(calledAt - start, std::chrono::milliseconds(ApiHandler::kShutdownDelayMs));
  // Later actions schedule nothing.
  EXPECT_EQ(service_.Get("/usbvideoctrl?action=shutdown").body(), body);
  // Ends the shutdown thread before the last count, so a second run cannot slip in after the
  // check.
  service_.Api().StopShutdownThread();
  EXPECT_EQ(calls, 1);
}

TEST_F(ActionTest, ShutdownCancelledBeforeItsTimeRunsNothing) {
  std::atomic<int> calls{0};
  service_.Api().SetShutdownHandler([&] { ++calls; });
  EXPECT_EQ(service_.Get("/usbvideoctrl?action=shutdown").result_int(), 200);
  service_.Api().StopShutdownThread();  // what the service's stop sequence does first
  // Waits 100 ms beyond the delay, long enough for a call that was not cancelled to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(ApiHandler::kShutdownDelayMs + 100));
  EXPECT_EQ(calls, 0);
}

// A shutdown whose thread cannot be created answers an error and schedules
// nothing, so that the next shutdown action can try again.
TEST_F(ActionTest, ShutdownWhoseThreadCannotStartCanBeAskedAgain) {
  std::atomic<int> calls{0};
  service_.Api().SetShutdownHandler([&] { ++calls; });
  std::atomic<int> starts{0};
  // Fails the first start with the exception that std::thread itself throws when the system has no
  // thread to give; later starts create a real thread.
  service_.Api().SetThreadStarter([&](std::function<void()> body) {
    if (++starts == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  const auto refused = service_.Get("/usbvideoctrl?action=shutdown");
  EXPECT_EQ(refused.result_int(), 500);
  EXPECT_EQ(refused[http::field::content_type], "application/json");
  // The message ends with the system's own error text, which differs between platforms, so the
  // body is compared up to that point only.
  const std::string prefix = R"({"code":400,"error":true,"message":"Failed to schedule shutdown: )";
  // rfind from position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(refused.body().rfind(prefix, 0), 0u) << refused.body();
  // Passes the delay to show that the refused request left nothing pending that would run later.
  std::this_thread::sleep_for(std::chrono::milliseconds(ApiHandler::kShutdownDelayMs + 100));
  EXPECT_EQ(calls, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service_.Get("/usbvideoctrl?action=shutdown").body(),
            R"({"message":"Service shutting down...","success":true})");
  ASSERT_TRUE(test_support::WaitUntil([&] { return calls == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(ApiHandler::kShutdownDelayMs));
  service_.Api().StopShutdownThread();
  // One start was refused and one succeeded: each of the two requests asked for a thread exactly
  // once.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(calls, 1);
}

TEST(ShutdownWithoutHandler, AnswersTheSameAndStopsNothing) {
  // Declared before the service for the same reason as in the fixture: it has to outlive the
  // service's threads.
  TestLog log;
  ApiService service;
  EXPECT_EQ(service.Get("/usbvideoctrl?action=shutdown").body(),
            R"({"message":"Service shutting down...","success":true})");
  EXPECT_EQ(service.Get("/usbvideoctrl?action=devices").result_int(), 200);
}

// ---- camera path forwarding -----------------------------------------------------------------

TEST_F(ActionTest, ForwardsCameraPathsWithTheirRawUrl) {
  struct Forward {
    http::verb method;
    std::string target;
  };
  // The match is a plain prefix, not a path segment, so /ctrlx/y and /app_database are forwarded
  // too, and so are POST, PUT and DELETE. Escapes such as %2F and %41 must reach the queue
  // undecoded.
  const std::vector<Forward> forwarded = {
      {http::verb::get, "/ctrl/get?k=iso"},       {http::verb::post, "/ctrl/set?k=iso&v=800"},
      {http::verb::get, "/app_data/thumb.jpg"},   {http::verb::get, "/ctrl"},
      {http::verb::put, "/ctrlx/y"},              {http::verb::get, "/app_database"},
      {http::verb::get, "/ctrl/set?k=x&v=a%20b"}, {http::verb::delete_, "/ctrl/a%2Fb?x=%41"},
  };
  HttpClient client(service_.Port());
  for (const Forward& forward : forwarded) {
    const auto reply = client.Send(forward.method, forward.target, "ignored body");
    EXPECT_EQ(reply.result_int(), 200) << forward.target;
    EXPECT_EQ(reply.body(), R"({"queued":true,"success":true})");
    EXPECT_EQ(reply[http::field::content_type], "application/json");
  }
  // The prefix is compared with the raw URL, with regard to case and only at its start: /%63trl
  // would decode to /ctrl but is not forwarded.
  for (const std::string target : {"/Ctrl/get", "/", "/%63trl/get", "/app", "/x/ctrl"}) {
    const auto reply = client.Get(target);
    EXPECT_EQ(reply.result_int(), 404) << target;
    EXPECT_EQ(reply.body(), "Not Found");
    EXPECT_EQ(reply.count(http::field::content_type), 0u) << "not an API reply";
  }
  // The camera link is down: every request fails for good after its retries
  // and leaves one line with the path exactly as it was queued.
  std::vector<std::string> expected;
  // One line per request in the order of sending, so the comparison also checks that the queue
  // keeps its order.
  for (const Forward& forward : forwarded) {
    expected.push_back("evt=ui_cmd_done path=" + forward.target +
                       " code=203 ok=0 body_bytes=0 latency_ms=0 err=Camera is reconnecting");
  }
  // Waited for as a whole: a line still being written must not count.
  test_support::WaitUntil([&] { return log_.Messages("SerialReq") == expected; },
                          std::chrono::seconds(30));
  EXPECT_EQ(log_.Messages("SerialReq"), expected);
}

// A queue of one place that nothing drains.
class ForwardQueue : public ::testing::Test {
 protected:
  // Without the dispatcher nothing leaves the queue, so the first accepted request fills it for
  // the rest of the test.
  static ServiceOptions Undrained() {
    ServiceOptions options;
    options.queueCapacity = 1;
    options.startDispatcher = false;
    return options;
  }
  TestLog log_;
  ApiService service_{Undrained()};
};

// The order of the rows matters. The three refused paths are rejected before the queue and take no
// place, /foo then takes the only one, and both later requests find it full.
TEST_F(ForwardQueue, FullQueueAnswers503AndUnsafePathsAreRefused) {
  CheckRows(service_, {
      // A decoded path with CR LF would rewrite the request line.
      {"/usbvideoctrl?action=serial_query&path=%2Fctrl%0D%0AHost:%20x", 400,
       Error("Invalid camera path"), std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=/a%20b", 400, Error("Invalid camera path"),
       std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=/a%7F", 400, Error("Invalid camera path"),
       std::nullopt},
      {"/usbvideoctrl?action=serial_query&path=/foo", 200, R"({"queued":true,"success":true})",
       std::nullopt},
      {"/ctrl/get?k=b", 503, R"({"code":503,"error":true,"message":"enqueue failed, rc=-11"})",
       std::nullopt},
      // A pan/tilt move whose place-holder finds no room.
      {"/ctrl/pt?action=pt&pan_speed=1&tilt_speed=1", 503,
       R"({"code":503,"error":true,"message":"enqueue failed, rc=-11"})", std::nullopt},
  });
  // Five lines for six requests: /foo was accepted and, with nothing draining the queue, leaves
  // none. Control characters appear escaped, while the space in "/a b" is shown as it is although
  // the path is refused.
  EXPECT_EQ(log_.Messages("SerialReq"),
            (std::vector<std::string>{
                "evt=ui_enqueue_failed path=/ctrl\\r\\nHost: x reason=Invalid camera path",
                "evt=ui_enqueue_failed path=/a b reason=Invalid camera path",
                "evt=ui_enqueue_failed path=/a\\x7F reason=Invalid camera path",
                "evt=ui_enqueue_failed path=/ctrl/get?k=b reason=enqueue failed, rc=-11",
                "evt=ui_enqueue_failed path=/ctrl/pt?action=pt&pan_speed=1&tilt_speed=1 "
                "reason=enqueue failed, rc=-11",
            }));
}

// A forwarded path is the client's text: refused or not queued, its line in
// the log shows it escaped, so that it can neither forge lines nor drive the
// terminal of whoever reads the log.
TEST_F(ForwardQueue, PathsInLogLinesCannotForgeOrDriveThem) {
  // Takes the only place. Were it free, one of the paths below could be queued and leave no line,
  // and the pairing by index at the end would break.
  ASSERT_EQ(service_.Get("/ctrl/get?k=fill").result_int(), 200);
  const std::string path = "/ctrl/get?v=";
  for (const test_support::OutsideText& text : test_support::OutsideTexts()) {
    std::string encoded;
    // Encodes each byte, harmless ones too ("/" becomes %2F), so that characters such as "&" or
    // "#" stay part of the path parameter and do not end it.
    for (const char c : path + text.bytes) {
      static const char kHex[] = "0123456789ABCDEF";
      // char may be signed; without the cast a byte from 0x80 up could give a negative index into
      // kHex.
      const unsigned char byte = static_cast<unsigned char>(c);
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    }
    const int status = service_.Get("/usbvideoctrl?action=serial_query&path=" + encoded).result_int();
    // Either the path is refused or it is accepted and finds no room. Both leave one line in the
    // log, on which the count below relies.
    EXPECT_TRUE(status == 400 || status == 503) << text.name << ": " << status;
  }
  // Looks at the whole log, not just the SerialReq lines, so a raw byte written by another
  // component would be found too.
  for (const std::string& line : log_.Texts()) {
    EXPECT_EQ("", test_support::RawByteIn(line)) << line;
  }
  const std::vector<std::string> lines = log_.Messages("SerialReq");
  // Must stop the test on a mismatch, since the loop below uses one index for both lists. The
  // requests ran one after another, so line i belongs to text i.
  ASSERT_EQ(lines.size(), test_support::OutsideTexts().size());  // none forged
  for (size_t i = 0; i < lines.size(); ++i) {
    const test_support::OutsideText& text = test_support::OutsideTexts()[i];
    SCOPED_TRACE(text.name);
    EXPECT_EQ(lines[i].rfind("evt=ui_enqueue_failed path=" + path, 0), 0u) << lines[i];
    const bool refused = lines[i].find(" reason=Invalid camera path") != std::string::npos;
    EXPECT_TRUE(refused || lines[i].find(" reason=enqueue failed, rc=-11") != std::string::npos)
        << lines[i];
    // Text without raw bytes must appear unchanged, so escaping may not alter ordinary characters.
    // The " reason=" right after it shows that the path was not cut short.
    if (test_support::RawByteIn(text.bytes).empty()) {
      EXPECT_NE(lines[i].find(path + text.bytes + " reason="), std::string::npos);  // as it is
    }
  }
}

}  // namespace

// The API's query handling as the service wires it: the "/usbvideoctrl"
// route (the action table, the number rule, the pan/tilt speed, the
// continuous-move checks, the device actions with their names and ports)
// and the catch-all's camera path forwarding, called with requests built
// from the input.
//
// Input: flags byte (bit 0: the continuous-move calls report the property
// supported and continuous, for a "duration" of at most 20 ms; bit 1: the
// velocity call fails), then the
// request target ("/usbvideoctrl?action=..."), undecoded as it arrives.
//
// Checks: a handler throws only the JSON library's error for text that is
// not valid UTF-8 (the web layer answers 500 to it); every body is valid
// UTF-8 JSON, an error body is {"code":400 or 503,"error":true,"message":...}
// and a success body holds "success":true; every broadcast event is valid
// JSON; ParseQueryNumber follows the number rule.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_handler.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "devices/device_manager.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Require;

bool MovesSupported = false;
bool VelocityFails = false;

// A machine without cameras or ports: discovery finds nothing, so only the
// devices that the input registers exist.
DeviceSource EmptyMachine() {
  DeviceSource source;
  source.listSerialPorts = [] { return Listing<ListedSerialPort>{}; };
  source.findPortInstanceId = [](const std::string&) { return std::string(); };
  source.getParentInstanceId = [](const std::string&) { return std::string(); };
  source.getLocationPath = [](const std::string&) { return std::string(); };
  source.listVideoInputs = [] { return Listing<ListedVideoInput>{}; };
  return source;
}

void CheckJsonText(const std::string& text, const char* what) {
  Require(fuzz::IsValidUtf8(text), what);
  Require(nlohmann::json::accept(text), what);
}

// The service's API objects; the camera link is never started, so every
// forwarded request is refused by the link and retried by the dispatcher.
struct Service {
  CameraControl camera;
  DeviceManager devices{&camera, EmptyMachine(), [](const std::string&) {}};
  SerialCommandDispatcher dispatcher{&camera, 64, 10};
  ApiHandler api{&camera, &devices, &dispatcher};

  Service() {
    dispatcher.Start();
    api.SetBroadcaster([](const std::string& text) { CheckJsonText(text, "a broadcast event is JSON"); });
    ApiHandler::ContinuousMoveCalls calls;
    calls.capabilities = [](int32_t) {
      CameraControl::PropertyCapabilities caps;
      caps.supported = MovesSupported;
      caps.continuous = MovesSupported;
      return caps;
    };
    calls.velocity = [](int32_t, int32_t) { return VelocityFails ? E_NOTIMPL : S_OK; };
    api.SetContinuousMoveCalls(calls);
  }
  ~Service() {
    api.StopShutdownThread();
    dispatcher.Stop();
    camera.Shutdown();
  }
};

// The number rule read plainly: strtol's reading, within 32 bits.
bool ExpectedNumber(const std::string& text, int32_t& value) {
  const std::string cut = text.substr(0, text.find('\0'));
  size_t at = 0;
  while (at < cut.size() && (cut[at] == ' ' || (cut[at] >= '\t' && cut[at] <= '\r'))) ++at;
  if (at < cut.size() && (cut[at] == '+' || cut[at] == '-')) ++at;
  if (at >= cut.size() || cut[at] < '0' || cut[at] > '9') return false;
  errno = 0;
  const long long number = std::strtoll(cut.c_str(), nullptr, 10);
  if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

void CheckNumber(const std::string& text) {
  if (text.find('\0') != std::string::npos) return;  // strtoll would stop there
  int32_t value = 0, expected = 0;
  const bool ok = ApiHandler::ParseQueryNumber(text, value);
  Require(ok == ExpectedNumber(text, expected), "a number exactly when the rule reads one");
  if (ok) Require(value == expected, "the number the rule reads");
}

void CheckReply(const web::Response& response, bool apiRoute) {
  if (response.body.empty()) return;
  if (!apiRoute && response.status == 404) return;  // the catch-all's plain "Not Found"
  const std::string* type = response.Header("Content-Type");
  Require(type != nullptr && *type == "application/json", "JSON replies say so");
  CheckJsonText(response.body, "a reply body is JSON");
  const nlohmann::json body = nlohmann::json::parse(response.body);
  Require(body.is_object(), "a reply body is an object");
  if (body.contains("error")) {
    Require(body.size() == 3 && body["error"] == true && body["message"].is_string(), "error body shape");
    const bool queueFull = body["code"] == 503;
    Require(body["code"] == 400 || (queueFull && response.status == 503), "error code 400, or 503 for a full queue");
    Require(response.status >= 400, "an error body comes with an error status");
  } else {
    Require(body.contains("success") && body["success"] == true, "a success body holds success true");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietDiagLog(), true);
  (void)quiet;
  static Service service;
  fuzz::Reader input(data, size);
  const uint8_t flags = input.Byte();
  MovesSupported = (flags & 1) != 0;
  VelocityFails = (flags & 2) != 0;

  web::Request request;
  request.method = "GET";
  request.target = input.Rest();
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const char* key : {"speed", "value", "duration"}) CheckNumber(request.Query(key).value_or(""));
  CheckNumber(request.query);
  // A supported move sleeps its duration on the handler thread: the double
  // supports only short ones, so that every input stays quick.
  int32_t duration = 0;
  const std::optional<std::string> durationText = request.Query("duration");
  MovesSupported = MovesSupported && durationText && ExpectedNumber(*durationText, duration) && duration <= 20;

  const bool apiRoute = request.path == "/usbvideoctrl";
  web::Response response;
  try {
    if (apiRoute) {
      service.api.HandleUsbVideoCtrl(request, response);
    } else {
      service.api.HandleCatchAll(request, response);
    }
  } catch (const nlohmann::json::type_error& error) {
    Require(error.id == 316, "only text that is not UTF-8 may throw");
    return 0;
  }
  CheckReply(response, apiRoute);
  return 0;
}

// The API's query handling as the service wires it: the "/usbvideoctrl"
// route (the action table, the number rule, the pan/tilt speed, the
// continuous-move checks, the device actions with their names and ports)
// and the catch-all's camera path forwarding, called with requests built
// from the input.
//
// Input: flags byte (bit 0: the continuous-move calls report the property
// supported and continuous, for a "duration" of at most 20 ms; bit 1: the
// velocity call fails; bit 2: the dispatcher's queue is full), then the
// request target ("/usbvideoctrl?action=..."), undecoded as it arrives.
//
// Checks: a handler throws nothing, whatever bytes the query holds (text
// that is not valid UTF-8 is written with U+FFFD); every body is valid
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
#include "tests/fuzz/fuzz_service.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Require;

void CheckJsonText(const std::string& text, const char* what) {
  Require(fuzz::IsValidUtf8(text), what);
  Require(nlohmann::json::accept(text), what);
}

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
  fuzz::Reader input(data, size);
  const uint8_t flags = input.Byte();
  // A fresh service for every input, so that an input means the same on its
  // own as after others. Its dispatcher is not started: queued paths stay
  // queued, and a queue of one that is already full refuses the next.
  const bool queueFull = (flags & 4) != 0;
  fuzz::FuzzService service([](const std::string& text) { CheckJsonText(text, "a broadcast event is JSON"); },
                            queueFull ? 1 : 64, false);
  if (queueFull) service.dispatcher.EnqueueUiRequest("/ctrl/get?k=iso", ApiHandler::kForwardTimeoutMs, nullptr);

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
  service.movesSupported = (flags & 1) != 0 && durationText && ExpectedNumber(*durationText, duration) &&
                           duration <= 20;
  service.velocityFails = (flags & 2) != 0;

  const bool apiRoute = request.path == "/usbvideoctrl";
  web::Response response;
  // An exception leaving a handler would be the web layer's plain-text 500.
  try {
    if (apiRoute) {
      service.api.HandleUsbVideoCtrl(request, response);
    } else {
      service.api.HandleCatchAll(request, response);
    }
  } catch (...) {
    Require(false, "a handler throws nothing");
  }
  CheckReply(response, apiRoute);
  return 0;
}

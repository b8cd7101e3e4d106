#include "api/api_handler.h"

#include <cstdint>
#include <utility>

#include "api/json_text.h"
#include "bridge/http_message.h"  // IsValidRequestPath
#include "core/diag_log.h"

namespace {

// Searching backwards from position 0 can match only at index 0, so a long text is not scanned for
// later occurrences.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

ApiHandler::ApiHandler(CameraControl* camera, DeviceManager* deviceManager,
                       SerialCommandDispatcher* dispatcher)
    : camera_(camera), deviceManager_(deviceManager), dispatcher_(dispatcher) {
  // The lambdas hold the camera pointer and not this handler. SetContinuousMoveCalls replaces both
  // calls together, so a substitute has to fill both: calling an empty std::function throws.
  moveCalls_.capabilities = [camera](int32_t propertyId) {
    return camera->GetPropertyCapabilities(propertyId);
  };
  moveCalls_.velocity = [camera](int32_t propertyId, int32_t velocity) {
    return camera->SetContinuousVelocity(propertyId, velocity);
  };
}

// The delayed thread works on this object's mutex and condition variable, and destroying a
// std::thread that is still joinable ends the process.
ApiHandler::~ApiHandler() { StopShutdownThread(); }

void ApiHandler::SetBroadcaster(Broadcaster broadcaster) { broadcaster_ = std::move(broadcaster); }

void ApiHandler::SetShutdownHandler(ShutdownHandler handler) {
  shutdownHandler_ = std::move(handler);
}

void ApiHandler::SetContinuousMoveCalls(ContinuousMoveCalls calls) { moveCalls_ = std::move(calls); }

void ApiHandler::SetThreadStarter(ThreadStarter starter) {
  shutdownWorker_.SetThreadStarter(std::move(starter));
}

nlohmann::json ApiHandler::ErrorJson(const std::string& message, int32_t code) {
  return {{"code", code}, {"error", true}, {"message", message}};
}

nlohmann::json ApiHandler::SuccessJson(const nlohmann::json& extra) {
  nlohmann::json body = {{"success", true}};
  // A null or other non-object value adds nothing. Keys are assigned, not inserted, so a "success"
  // key in `extra` replaces the default true.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) body[key] = value;
  }
  return body;
}

web::Response ApiHandler::JsonReply(int status, const nlohmann::json& body) {
  web::Response response(status, JsonText(body));
  response.SetHeader("Content-Type", "application/json");
  return response;
}

web::Response ApiHandler::ErrorReply(int status, const std::string& message) {
  return JsonReply(status, ErrorJson(message, 400));
}

void ApiHandler::BroadcastEvent(const nlohmann::json& event) const {
  if (broadcaster_) broadcaster_(JsonText(event));
}

void ApiHandler::HandleCatchAll(const web::Request& request, web::Response& response) {
  // The prefix test is on the raw path, before any decoding.
  const std::string rawPath = request.target.substr(0, request.target.find('?'));
  // Only the part before "?" is tested, but the whole target is forwarded: "/ctrl/x?a=1" is tested
  // as "/ctrl/x" and queued with its query.
  if (StartsWith(rawPath, "/ctrl") || StartsWith(rawPath, "/app_data")) {
    ForwardToSerial(request.target, response);
    return;
  }
  response = web::Response(404, "Not Found");
}

void ApiHandler::ForwardToSerial(const std::string& path, web::Response& response) {
  if (!IsValidRequestPath(path)) {
    // A decoded "serial_query" path can hold CR, LF or blanks, which would
    // rewrite the request line sent to the camera.
    static constexpr const char* kReason = "Invalid camera path";
    DiagLog::Write(kLogTag, "evt=ui_enqueue_failed path=" + path + " reason=" + kReason);
    response = ErrorReply(400, kReason);
    return;
  }
  std::string reason;
  const bool queued = dispatcher_->EnqueueUiRequest(
      path, kForwardTimeoutMs,
      [path](const SerialCommandDispatcher::DispatchResult& result) {
        LogUiCommandDone(path, result);
      },
      &reason);
  if (queued) {
    // The same text every time: built once, off the request path.
    static const std::string kQueuedBody = SuccessJson({{"queued", true}}).dump();
    response = web::Response(200, kQueuedBody);
    response.SetHeader("Content-Type", "application/json");
    return;
  }
  if (reason.empty()) reason = "Serial queue is busy";
  DiagLog::Write(kLogTag, "evt=ui_enqueue_failed path=" + path + " reason=" + reason);
  response = JsonReply(503, ErrorJson(reason, 503));
}

void ApiHandler::LogUiCommandDone(const std::string& path,
                                  const SerialCommandDispatcher::DispatchResult& result) {
  DiagLog::Write(kLogTag, "evt=ui_cmd_done path=" + path + " code=" + std::to_string(result.code) +
                              " ok=" + (result.ok ? "1" : "0") +
                              " body_bytes=" + std::to_string(result.body.size()) +
                              " latency_ms=" + std::to_string(result.latencyMs) +
                              " err=" + (result.error.empty() ? "-" : result.error));
}

// `value` is written only on success. For example " -12ab" skips the blank, takes the sign, reads
// 1 and then 12, stops at "a" and yields -12.
bool ApiHandler::ParseQueryNumber(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  // The magnitude is bounded while it is read, so no digit run can overflow.
  constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
  // The limit is 2147483648, one above INT32_MAX, so that "-2147483648" is accepted. The same
  // digits without a minus are refused after the loop.
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) return false;
  }
  // An empty text, a lone sign or a leading letter ends here.
  if (i == firstDigit) return false;
  if (!negative && magnitude > INT32_MAX) return false;
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

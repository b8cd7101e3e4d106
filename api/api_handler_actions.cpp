// The "/usbvideoctrl" route: the dispatch of its actions and the shutdown action.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "api/api_handler.h"
#include "api/query_text.h"
#include "core/text.h"

using api_detail::QueryValue;

void ApiHandler::HandleUsbVideoCtrl(const web::Request& request, web::Response& response) {
  if (request.Query("action") == std::optional<std::string>("serial_query")) {
    if (const auto path = request.Query("path")) {
      ForwardToSerial(*path, response);
      return;
    }
  }
  response = HandleAction(request);
}

web::Response ApiHandler::HandleAction(const web::Request& request) {
  const std::string key = QueryValue(request, "key");
  const std::string action = QueryValue(request, "action");
  // An action that names no operation gets this: 200 and an empty body.
  web::Response reply(200);
  reply.SetHeader("Content-Type", "application/json");

  if (action == "devices") return HandleDevices();
  if (action == "register") return HandleRegister(request);
  if (action == "getactive") return HandleGetActive();
  if (action == "switch" || action == "delete") {
    const std::string id = QueryValue(request, "deviceId");
    if (id.empty()) return ErrorReply(400, "Missing deviceId parameter");
    return action == "switch" ? HandleSwitch(request, id) : HandleDelete(request, id);
  }
  if (action == "listdevice") return HandleListDevice(request);
  if (action == "shutdown") return HandleShutdown(request);

  const std::string lowerKey = ToLower(key);
  if (lowerKey == "device") {
    const std::string id = QueryValue(request, "value");
    if (id.empty()) return ErrorReply(400, "Missing value parameter");
    return HandleSwitch(request, id);
  }
  if (lowerKey == "speed") return HandleSpeed(request);
  if (request.Query("continuous")) return HandleContinuousMove(request, key);
  return reply;
}

web::Response ApiHandler::HandleShutdown(const web::Request& /*request*/) {
  web::Response reply =
      JsonReply(200, SuccessJson({{"message", "Service shutting down..."}}));
  if (!shutdownHandler_) return reply;
  std::lock_guard<std::mutex> lock(shutdownMutex_);
  // Only the first action schedules: the shutdown operation is not built to
  // run twice, nor beside the service's own stop sequence.
  if (shutdownScheduled_ || shutdownCancelled_) return reply;
  try {
    shutdownWorker_.Start([this] { DelayedShutdownThread(); });
  } catch (const std::exception& e) {
    // Nothing is scheduled, so a later action tries again.
    return ErrorReply(500, std::string("Failed to schedule shutdown: ") + e.what());
  }
  shutdownScheduled_ = true;  // only now that the thread exists
  return reply;
}

void ApiHandler::DelayedShutdownThread() {
  // Ended early by a stop: a shutdown cancelled in its delay runs nothing.
  if (!shutdownWorker_.Pause(std::chrono::milliseconds(kShutdownDelayMs))) return;
  // No exception may leave the thread's entry.
  try {
    if (shutdownHandler_) shutdownHandler_();
  } catch (...) {
  }
}

void ApiHandler::StopShutdownThread() {
  {
    std::lock_guard<std::mutex> lock(shutdownMutex_);
    shutdownCancelled_ = true;
  }
  // Waits for a shutdown that runs. The shutdown handler itself may end up
  // here; the worker does not wait for itself, and leaves its thread to the
  // next stop or the destructor.
  shutdownWorker_.Stop();
}

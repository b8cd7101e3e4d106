// Pan/tilt speed and continuous pan, tilt and zoom moves.
#include <chrono>
#include <optional>
#include <thread>

#include "api/api_handler.h"
#include "api/query_text.h"
#include "core/text.h"

using api_detail::QueryValue;

namespace {

// These ids have to agree with what CameraControl::PropertyIdFromName returns, because its result
// is matched against kAxisDirections.
constexpr int32_t kZoom = 5;
constexpr int32_t kPan = 6;
constexpr int32_t kTilt = 7;

// The signs are multiplied by the requested speed: "upleft" at speed 3 gives pan -3 and tilt 3.
struct Diagonal {
  const char* direction;
  int panSign;
  int tiltSign;
};
constexpr Diagonal kDiagonals[] = {
    {"upleft", -1, 1}, {"upright", 1, 1}, {"downleft", -1, -1}, {"downright", 1, -1}};

struct AxisDirection {
  int32_t propertyId;
  const char* direction;
  int sign;
};
// Right, up and in are positive, the same convention as in kDiagonals. A pair without a row is
// refused, for example "up" for pan.
constexpr AxisDirection kAxisDirections[] = {
    {kPan, "left", -1}, {kPan, "right", 1}, {kTilt, "up", 1},
    {kTilt, "down", -1}, {kZoom, "in", 1},  {kZoom, "out", -1}};

// The default is reached by a property that reports continuous support but has no row in
// kAxisDirections.
const char* InvalidDirectionMessage(int32_t propertyId) {
  switch (propertyId) {
    case kPan:
      return "Invalid direction for pan";
    case kTilt:
      return "Invalid direction for tilt";
    case kZoom:
      return "Invalid direction for zoom";
    default:
      return "Property does not support continuous control";
  }
}

}  // namespace

web::Response ApiHandler::HandleSpeed(const web::Request& request) {
  const std::string text = QueryValue(request, "value");
  if (text.empty()) return ErrorReply(400, "Missing value parameter");
  int32_t speed = 0;
  if (!ParseQueryNumber(text, speed)) return ErrorReply(400, "Invalid speed value");
  // "0" and negative numbers parse correctly and are turned away here.
  if (speed < 1) return ErrorReply(400, "Speed must be greater than 0");
  // One value sets both axes; zoom is not touched.
  camera_->SetPtzSpeed(kPan, speed);
  camera_->SetPtzSpeed(kTilt, speed);
  web::Response reply = JsonReply(200, SuccessJson({{"speed", speed}}));
  BroadcastEvent({{"key", "speed"},
                  {"type", "serial_raw_response"},
                  {"value", speed},
                  {"what", "ptzfChanged"}});
  return reply;
}

web::Response ApiHandler::HandleContinuousMove(const web::Request& request,
                                               const std::string& key) {
  const std::string rawDirection = QueryValue(request, "direct");
  const std::string durationText = request.Query("duration").value_or("1000");
  const std::string speedText = request.Query("speed").value_or("1");
  if (rawDirection.empty()) return ErrorReply(400, "Missing direct parameter");
  const std::string direction = ToLower(rawDirection);
  int32_t duration = 0;
  int32_t speed = 0;
  if (!ParseQueryNumber(durationText, duration) || !ParseQueryNumber(speedText, speed)) {
    return ErrorReply(400, "Invalid duration or speed parameter");
  }
  if (duration < 1 || speed < 1) return ErrorReply(400, "Duration and speed must be positive");

  nlohmann::json body = {{"direction", direction},
                         {"duration", duration},
                         {"mode", "continuous"},
                         {"speed", speed}};
  for (const Diagonal& diagonal : kDiagonals) {
    if (direction != diagonal.direction) continue;
    const CameraControl::PropertyCapabilities pan = moveCalls_.capabilities(kPan);
    const CameraControl::PropertyCapabilities tilt = moveCalls_.capabilities(kTilt);
    if (!pan.supported || !tilt.supported) return ErrorReply(400, "Pan or Tilt not supported");
    if (!pan.continuous || !tilt.continuous) {
      return ErrorReply(400, "Camera does not support continuous PTZ control");
    }
    // Both axes start before either result counts.
    const HRESULT panResult = moveCalls_.velocity(kPan, diagonal.panSign * speed);
    const HRESULT tiltResult = moveCalls_.velocity(kTilt, diagonal.tiltSign * speed);
    if (FAILED(panResult) || FAILED(tiltResult)) {
      return ErrorReply(500, "Failed to start continuous movement");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(duration));
    moveCalls_.velocity(kPan, 0);
    moveCalls_.velocity(kTilt, 0);
    web::Response reply = JsonReply(200, SuccessJson(body));
    BroadcastEvent({{"key", "pan_tilt"}, {"mode", "continuous_stopped"}, {"what", "ptzfChanged"}});
    return reply;
  }

  const int32_t propertyId = CameraControl::PropertyIdFromName(key);
  if (propertyId == -1) return ErrorReply(400, "Invalid property key");
  const CameraControl::PropertyCapabilities caps = moveCalls_.capabilities(propertyId);
  if (!caps.supported) return ErrorReply(400, "Property not supported");
  if (!caps.continuous) return ErrorReply(400, "Property does not support continuous mode");
  std::optional<int> sign;
  for (const AxisDirection& axis : kAxisDirections) {
    if (axis.propertyId == propertyId && direction == axis.direction) sign = axis.sign;
  }
  if (!sign) return ErrorReply(400, InvalidDirectionMessage(propertyId));
  if (FAILED(moveCalls_.velocity(propertyId, *sign * speed))) {
    return ErrorReply(500, "Failed to start continuous movement");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(duration));
  moveCalls_.velocity(propertyId, 0);
  body["property"] = key;
  web::Response reply = JsonReply(200, SuccessJson(body));
  BroadcastEvent({{"key", key}, {"mode", "continuous_stopped"}, {"what", "ptzfChanged"}});
  return reply;
}

// The "serial_raw_response" event that the WebSocket hub builds from a camera
// answer, whatever the camera's bytes are.
//
// Input: mode byte. Even: the answer's fields directly: 4 bytes of status
// (big-endian), an ok byte, path, content type and error text (length byte
// each), then the body. Odd: the rest is the camera's bytes on the data
// channel; every answer that ParseHttpResponse cuts from it becomes an event.
//
// Checks: the event text is valid UTF-8 and valid JSON, serialised compactly
// with sorted keys; it carries exactly the keys of its kind with the answer's
// values (texts that are valid UTF-8 unchanged); an image's Base64 decodes
// to the body. PublishSerialResponse never throws.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "api/web_socket_hub.h"
#include "bridge/http_message.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Answer = CameraControl::SerialResponse;
using fuzz::Require;

bool IsImage(const std::string& contentType) {
  if (contentType.size() < 6) return false;
  std::string head = contentType.substr(0, 6);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head == "image/";
}

bool DecodeBase64(const std::string& text, std::string& bytes) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const size_t value = kAlphabet.find(c);
      if (value == std::string::npos || padding > 0) return false;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>(group >> 16);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

void CheckText(const nlohmann::json& event, const char* key, const std::string& original) {
  Require(event.contains(key) && event[key].is_string(), "a text value is a JSON string");
  if (fuzz::IsValidUtf8(original)) Require(event[key].get<std::string>() == original, "valid UTF-8 unchanged");
}

void CheckEvent(const Answer& answer) {
  std::string text;
  try {
    text = WebSocketHub::SerialResponseEvent(answer);
  } catch (...) {
    Require(false, "building the event never throws");
  }
  Require(fuzz::IsValidUtf8(text), "the event is valid UTF-8");
  nlohmann::json event;
  try {
    event = nlohmann::json::parse(text);
  } catch (...) {
    Require(false, "the event is valid JSON");
  }
  Require(event.is_object(), "the event is an object");
  Require(event.dump() == text, "compact, keys in sorted order");
  Require(event["type"] == "serial_raw_response", "type serial_raw_response");
  Require(event["code"].is_number_integer() && event["code"].get<int64_t>() == answer.code, "code");
  Require(event["ok"].is_boolean() && event["ok"].get<bool>() == answer.ok, "ok");
  CheckText(event, "path", answer.path);
  CheckText(event, "content_type", answer.contentType);
  CheckText(event, "error", answer.error);
  if (IsImage(answer.contentType)) {
    Require(event.size() == 9 && !event.contains("body"), "an image carries its body in Base64 only");
    Require(event["body_encoding"] == "base64", "body_encoding base64");
    Require(event["body_bytes"].is_number_unsigned() && event["body_bytes"].get<uint64_t>() == answer.body.size(),
            "body_bytes is the body's length");
    std::string decoded;
    Require(event["body_b64"].is_string() && DecodeBase64(event["body_b64"].get<std::string>(), decoded),
            "body_b64 is padded Base64");
    Require(decoded == answer.body, "body_b64 decodes to the body");
  } else {
    Require(event.size() == 7 && !event.contains("body_b64"), "any other answer carries body");
    CheckText(event, "body", answer.body);
  }

  static WebSocketHub hub;  // no clients: the event goes nowhere
  try {
    hub.PublishSerialResponse(answer);
  } catch (...) {
    Require(false, "PublishSerialResponse never throws");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader input(data, size);
  if ((input.Byte() & 1) == 0) {
    Answer answer;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | input.Byte();
    answer.code = static_cast<int32_t>(code);
    answer.ok = (input.Byte() & 1) != 0;
    answer.path = input.Text();
    answer.contentType = input.Text();
    answer.error = input.Text();
    answer.body = input.Rest();
    CheckEvent(answer);
    return 0;
  }
  const std::string stream = input.Rest();
  size_t offset = 0;
  for (int answers = 0; answers < 16; ++answers) {
    CameraHttpResponse parsed;
    size_t length = 0;
    if (ParseHttpResponse(reinterpret_cast<const uint8_t*>(stream.data()) + offset, stream.size() - offset,
                          parsed, length) != ParseOutcome::Complete)
      break;
    offset += length;
    Answer answer;
    answer.code = parsed.status;
    answer.path = parsed.path;
    answer.contentType = parsed.contentType;
    answer.body = parsed.body;
    answer.ok = parsed.ok;
    answer.error = parsed.error;
    CheckEvent(answer);
  }
  return 0;
}

// The JSON texts that the service reads from the camera with plain text
// searches: the security probe's https_on setting (ParseHttpsOnSetting) and
// one string member of an answer (ExtractJsonStringValue).
//
// Input: a key name (length byte, bytes), then the body.
//
// Checks: both agree with a plain reading of their rules, and a value found
// is the body's own text between two double quotes.

#include <cstdint>
#include <string>

#include "bridge/http_message.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Require;

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text between the first two double quotes after the first colon at or
// after `from`; `next` is just past the closing quote.
bool QuotedAfterColon(const std::string& text, size_t from, std::string& value, size_t& next) {
  const size_t colon = text.find(':', from);
  if (colon == std::string::npos) return false;
  const size_t open = text.find('"', colon + 1);
  if (open == std::string::npos) return false;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return false;
  value = text.substr(open + 1, close - open - 1);
  next = close + 1;
  return true;
}

// 1: on, 0: off, -1: no setting.
int ExpectedHttpsOn(const std::string& body) {
  const std::string lower = Lower(body);
  size_t pos = 0;
  std::string name;
  do {
    const size_t key = lower.find("\"key\"", pos);
    if (key == std::string::npos) return -1;
    if (!QuotedAfterColon(lower, key + 5, name, pos)) return -1;
  } while (name != "https_on");
  const size_t valueKey = lower.find("\"value\"", pos);
  if (valueKey == std::string::npos) return -1;
  std::string value;
  if (!QuotedAfterColon(lower, valueKey + 7, value, pos)) return -1;
  return value == "on" ? 1 : (value == "off" ? 0 : -1);
}

bool ExpectedValue(const std::string& body, const std::string& keyName, std::string& value) {
  const std::string needle = "\"" + Lower(keyName) + "\"";
  const size_t at = Lower(body).find(needle);
  if (at == std::string::npos || at + needle.size() >= body.size()) return false;
  size_t next = 0;
  return QuotedAfterColon(body, at + needle.size(), value, next) && !value.empty();
}

void CheckValue(const std::string& body, const std::string& keyName) {
  std::string value = "untouched";
  const bool found = ExtractJsonStringValue(body, keyName, value);
  std::string expected;
  Require(found == ExpectedValue(body, keyName, expected), "a value found exactly when the rules find one");
  if (!found) {
    Require(value == "untouched", "no value: the caller's text is left alone");
    return;
  }
  Require(value == expected, "the value the rules find");
  Require(!value.empty() && value.find('"') == std::string::npos, "a value is the text between two quotes");
  Require(body.find("\"" + value + "\"") != std::string::npos, "a value is the body's own text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader input(data, size);
  const std::string keyName = input.Text();
  const std::string body = input.Rest();

  bool httpsOn = false;
  const bool found = ParseHttpsOnSetting(body, httpsOn);
  const int expected = ExpectedHttpsOn(body);
  Require(found == (expected >= 0), "https_on found exactly when the rules find it");
  if (found) Require(httpsOn == (expected == 1), "https_on read as the rules read it");

  CheckValue(body, keyName);
  CheckValue(body, "key");
  CheckValue(body, "k");
  return 0;
}

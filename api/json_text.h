#pragma once
// The one way the API and the hub write JSON: compact, keys sorted,
// non-ASCII text as UTF-8. Text that is not valid UTF-8 (a client's query
// bytes, a device's name, a camera's answer) is written with U+FFFD in place
// of each invalid byte, so writing never throws and every reply and event
// stays JSON.

#include <string>

#include <nlohmann/json.hpp>

inline std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

#pragma once
// Small text helpers of the API's query handling.

#include <string>

#include "web/web_app.h"

namespace api_detail {

// The decoded value of a query key; empty text when the key is absent.
inline std::string QueryValue(const web::Request& request, const char* key) {
  return request.Query(key).value_or(std::string());
}

}  // namespace api_detail

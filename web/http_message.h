#pragma once
// The plain types that route handlers, the router, the static files and the
// log share, free of any network type: a request, a response, the log level
// and the set of methods a route takes. Included by web/web_app.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

// One HTTP request as a handler sees it. Lives for the handler call only.
class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target, undecoded ("/a%20b?x=1")
  std::string path;    // the target up to "?", percent-decoded
  std::string query;   // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Case-insensitive header lookup; nullptr when absent.
  const std::string* Header(std::string_view name) const;
  // Decoded value of a query key ('+' and %XX decoded); std::nullopt when the
  // key is absent. A key given without '=' is present with an empty value.
  std::optional<std::string> Query(std::string_view key) const;
};

class Response {
 public:
  Response() = default;
  explicit Response(int statusCode, std::string bodyText = {})
      : status(statusCode), body(std::move(bodyText)) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces an earlier value of the same header (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  const std::string* Header(std::string_view name) const;
};

// A route handler; runs on the handler thread.
using RouteHandler = std::function<void(const Request&, Response&)>;

enum class MethodSet : unsigned { Get = 1, Post = 2, Put = 4, Delete = 8, Patch = 16, Any = 31 };

constexpr MethodSet operator|(MethodSet a, MethodSet b) {
  return static_cast<MethodSet>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

}  // namespace web

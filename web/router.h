#pragma once
// The request routing of the web layer, free of any network type: exact
// routes, the static file route, the catch-all, and the answers that the
// layer gives itself (404, 405, HEAD, OPTIONS, 500 on a throwing handler).
//
// Threads: routes are added before the server runs (main thread); Dispatch
// runs on the handler thread only, so the tables need no lock.

#include <map>
#include <string>
#include <string_view>

#include "web/http_message.h"
#include "web/web_log.h"

namespace web {

class Router {
 public:
  explicit Router(const WebLog& log) : log_(log) {}

  void Add(std::string path, RouteHandler handler, MethodSet methods);
  void SetCatchAll(RouteHandler handler) { catchAll_ = std::move(handler); }
  void SetWebSocketPath(std::string path) { webSocketPath_ = std::move(path); }
  void SetStaticDirectory(std::string directory) { staticDirectory_ = std::move(directory); }
  const std::string& WebSocketPath() const { return webSocketPath_; }

  // Fills `response` for `request`. For HEAD the body is left in place so the
  // caller can send its length; the caller drops it.
  void Dispatch(const Request& request, Response& response) const;

 private:
  struct Entry {
    RouteHandler handler;
    unsigned methods;
  };

  void Invoke(const RouteHandler& handler, const Request& request, Response& response) const;

  const WebLog& log_;
  std::map<std::string, Entry, std::less<>> routes_;
  RouteHandler catchAll_;
  std::string webSocketPath_;
  std::string staticDirectory_ = "static";
};

}  // namespace web

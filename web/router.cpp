/*
 * Chooses who answers a request: an exact route first, then static files, then the WebSocket
 * path's 404, and the catch-all last. Dispatch finds the allowed methods before it looks at the
 * request's method, so OPTIONS and 405 work alike for routes and static files. Handlers run
 * through Invoke, which turns an exception into a 500.
 */
#include "web/router.h"

#include <exception>

#include "web/static_files.h"

namespace web {
namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr unsigned kGet = static_cast<unsigned>(MethodSet::Get);

struct MethodName {
  MethodSet bit;
  std::string_view name;
};
constexpr MethodName kMethods[] = {
    {MethodSet::Get, "GET"},       {MethodSet::Post, "POST"},   {MethodSet::Put, "PUT"},
    {MethodSet::Delete, "DELETE"}, {MethodSet::Patch, "PATCH"},
};

// 0 for methods that no route can take.
unsigned MethodBit(std::string_view method) {
  for (const MethodName& m : kMethods) {
    if (m.name == method) return static_cast<unsigned>(m.bit);
  }
  return 0;
}

std::string AllowHeader(unsigned methods) {
  // A GET and POST route gives "OPTIONS, HEAD, GET, POST".
  std::string allow = "OPTIONS, HEAD";
  for (const MethodName& m : kMethods) {
    if (methods & static_cast<unsigned>(m.bit)) {
      allow += ", ";
      allow += m.name;
    }
  }
  return allow;
}

void Plain(Response& response, int status, std::string_view text) {
  response.status = status;
  response.body = std::string(text);
  response.SetHeader("Content-Type", "text/plain");
}

}  // namespace

void Router::Add(std::string path, RouteHandler handler, MethodSet methods) {
  // Adding a path again replaces its handler and its methods; they are not merged.
  routes_[std::move(path)] = Entry{std::move(handler), static_cast<unsigned>(methods)};
}

void Router::Invoke(const RouteHandler& handler, const Request& request,
                    Response& response) const {
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    log_.Write(LogLevel::Error, std::string("An uncaught exception occurred: ") + e.what());
    // A whole new Response, so nothing the handler had set before it threw is sent.
    response = Response(500, "Internal Server Error");
  } catch (...) {
    log_.Write(LogLevel::Error, "An uncaught exception of unknown type occurred");
    response = Response(500, "Internal Server Error");
  }
}

void Router::Dispatch(const Request& request, Response& response) const {
  const bool isHead = request.method == "HEAD";
  const bool isOptions = request.method == "OPTIONS";
  const std::string_view path = request.path;

  if (isOptions && request.target == "*") {
    response.status = 204;
    response.SetHeader("Allow", AllowHeader(static_cast<unsigned>(MethodSet::Any)));
    return;
  }

  unsigned routeMethods = 0;
  const RouteHandler* routeHandler = nullptr;
  const bool isStatic = path.substr(0, kStaticPrefix.size()) == kStaticPrefix;
  // An exact route under "/static/" wins over the file of that name.
  if (auto it = routes_.find(path); it != routes_.end()) {
    routeMethods = it->second.methods;
    routeHandler = &it->second.handler;
  } else if (isStatic) {
    routeMethods = kGet;
  } else if (!webSocketPath_.empty() && path == webSocketPath_) {
    // A plain request on the WebSocket path: the upgrade was not asked for.
    Plain(response, 404, "Not Found");
    return;
  }

  if (isOptions) {
    // This also holds for paths that only the catch-all would take.
    if (routeMethods == 0) return Plain(response, 404, "Not Found");
    response.status = 204;
    response.SetHeader("Allow", AllowHeader(routeMethods));
    return;
  }

  if (routeMethods != 0) {
    // HEAD needs GET to be allowed and then runs the same handler. An unknown method gives 0,
    // which matches no route and ends as 405.
    const unsigned wanted = isHead ? kGet : MethodBit(request.method);
    if ((routeMethods & wanted) == 0) return Plain(response, 405, "Method Not Allowed");
    if (routeHandler != nullptr) return Invoke(*routeHandler, request, response);
    // "/static/css/a.css" is passed on as "css/a.css".
    ServeStaticFile(staticDirectory_, path.substr(kStaticPrefix.size()), response);
    return;
  }

  // The catch-all has no method set: apart from HEAD and OPTIONS, its handler gets every method
  // and must check it itself.
  if (isHead || !catchAll_) return Plain(response, 404, "Not Found");
  Invoke(catchAll_, request, response);
}

}  // namespace web

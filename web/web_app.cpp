/*
 * Forwards the public interface to a Server held behind a pointer, which keeps the Boost types out
 * of the header. Configuration calls store into the server or its router, Run hands the calling
 * thread to the server's loop, and Stop asks that loop to end. The setters take no lock here and
 * sessions read some of these fields directly, so configure before Run.
 */
#include "web/web_app.h"

#include <stdexcept>

#include "web/server.h"

namespace web {

struct WebApp::Impl {
  Server server;
};

WebApp::WebApp() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it.
WebApp::~WebApp() = default;

void WebApp::Route(std::string path, Handler handler, MethodSet methods) {
  impl_->server.router_.Add(std::move(path), std::move(handler), methods);
}
void WebApp::CatchAll(Handler handler) { impl_->server.router_.SetCatchAll(std::move(handler)); }
void WebApp::WebSocket(std::string path, WebSocketHandlers handlers) {
  impl_->server.router_.SetWebSocketPath(std::move(path));
  // The server has one set of handlers, so a second call replaces the first.
  impl_->server.wsHandlers_ = std::move(handlers);
}
void WebApp::SetServerName(std::string name) { impl_->server.serverName_ = std::move(name); }
void WebApp::SetPort(uint16_t port) { impl_->server.port_ = port; }
void WebApp::SetBindAddress(std::string address) { impl_->server.bindAddress_ = std::move(address); }
void WebApp::SetLogLevel(LogLevel level) { impl_->server.log_.SetLevel(level); }
void WebApp::SetStaticDirectory(std::string directory) {
  impl_->server.router_.SetStaticDirectory(std::move(directory));
}

void WebApp::SetTimeouts(const Timeouts& timeouts) {
  const auto zero = std::chrono::milliseconds::zero();
  // Checked before the assignment, so a rejected call leaves the former limits in force.
  if (timeouts.request <= zero || timeouts.idle <= zero || timeouts.write <= zero ||
      timeouts.webSocketWrite <= zero) {
    throw std::invalid_argument("web time limits must be positive");
  }
  impl_->server.timeouts_ = timeouts;
}

void WebApp::SetMaxConnections(std::size_t count) {
  if (count == 0) throw std::invalid_argument("the connection limit must be positive");
  impl_->server.maxConnections_ = count;
}

void WebApp::Run() { impl_->server.RunLoop(); }

void WebApp::Stop() { impl_->server.RequestStop(); }

std::size_t WebApp::ConnectionLimit() const { return impl_->server.connectionLimit_.load(); }

uint16_t WebApp::BoundPort() const { return impl_->server.boundPort_.load(); }

bool WebApp::WaitUntilListening(int timeoutMs) const {
  return impl_->server.WaitUntilListening(timeoutMs);
}

}  // namespace web

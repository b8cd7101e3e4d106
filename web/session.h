#pragma once
// Private to web/: what the server and its sessions share. Beast and Asio
// appear here and in the other private headers of web/, never in
// web_app.h or http_message.h.

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr Clock::time_point kNever = Clock::time_point::max();

// now + limit, saturating at kNever for very long limits.
inline Clock::time_point After(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  return limit >= kNever - now ? kNever : now + limit;
}

// "address:port" of the peer, empty when the socket has none.
inline std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

class Server;
class SessionRegistry;

// One accepted socket counted against the server's connection limit, from
// the accept until the session that holds it is destroyed (on any thread).
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(Server* server) : server_(server) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : server_(other.server_) { other.server_ = nullptr; }
  // The slot held before goes with `other`.
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    std::swap(server_, other.server_);
    return *this;
  }
  ~ConnectionSlot();

 private:
  Server* server_ = nullptr;
};

// A connection its I/O thread keeps in a registry, for deadlines and Stop.
// Every member is used on that I/O thread only.
class Session {
 public:
  virtual ~Session() = default;
  // The deadline passed (checked once per tick).
  virtual void OnDeadline() = 0;
  // The server stops; `force` when the grace time is over.
  virtual void Shutdown(bool force) = 0;
  void LeaveRegistry();

  ConnectionSlot slot_;
  Clock::time_point deadline_ = kNever;
  SessionRegistry* registry_ = nullptr;  // where it is kept, set by SessionRegistry::Add
  bool registered_ = false;
  std::list<std::shared_ptr<Session>>::iterator registryIt_;
};

}  // namespace web

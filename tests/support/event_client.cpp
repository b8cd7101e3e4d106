/*
 * Runs a WebSocket connection as a chain of handlers on one I/O thread and lets other threads
 * block until something has happened on it. The constructor starts connect, handshake and the
 * first read in that order; after that each read starts the next. The handlers store their results
 * under the mutex and notify the condition variable that the waiting calls sleep on. A failed read
 * ends the chain and leaves the I/O context without work, so its thread can be joined.
 */
#include "tests/support/event_client.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

struct EventClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool connected = false;            // guarded by mutex
  std::string connectError;          // guarded by mutex
  std::vector<std::string> frames;   // guarded by mutex
  std::optional<Close> close;        // guarded by mutex

  void Fail(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    connectError = error;
    changed.notify_all();
  }

  // Keeps one read outstanding. Calling itself with the mutex held cannot deadlock, because
  // async_read never runs its handler inside the starting call.
  void ReadNext() {
    ws.async_read(buffer, [this](error_code ec, size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      if (ec) {
        Close end;
        if (ec == websocket::error::closed) {
          end.code = ws.reason().code;
          end.reason = std::string(ws.reason().reason.c_str());
        }
        close = end;
        changed.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next message would be appended to this one.
      buffer.consume(buffer.size());
      changed.notify_all();
      ReadNext();
    });
  }
};

EventClient::EventClient(int port, const std::string& target) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl.ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(impl.ws).async_connect(endpoint, [&impl, target](error_code ec) {
    if (ec) return impl.Fail("connect: " + ec.message());
    impl.ws.async_handshake("127.0.0.1", target, [&impl](error_code ec2) {
      if (ec2) return impl.Fail("handshake: " + ec2.message());
      // The 10 s deadline set before connecting is still running and would cut a healthy
      // connection; from here the WebSocket stream's own timeouts take over.
      beast::get_lowest_layer(impl.ws).expires_never();
      impl.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.connected = true;
        impl.changed.notify_all();
      }
      impl.ReadNext();
    });
  });
  impl.thread = std::thread([&impl] { impl.ioc.run(); });

  std::unique_lock<std::mutex> lock(impl.mutex);
  // Longer than the 10 s deadline on the stream, so a stalled connect or handshake normally
  // arrives here as an error from Fail.
  impl.changed.wait_for(lock, std::chrono::seconds(15),
                        [&impl] { return impl.connected || !impl.connectError.empty(); });
  if (!impl.connected) {
    const std::string error = impl.connectError.empty() ? "time-out" : impl.connectError;
    // A throwing constructor runs no destructor, so the thread is joined here. The mutex is
    // released first because a handler still running may need it.
    lock.unlock();
    asio::post(impl.ioc, [&impl] { beast::get_lowest_layer(impl.ws).close(); });
    impl.thread.join();
    throw std::runtime_error("WebSocket " + error);
  }
}

EventClient::~EventClient() {
  asio::post(impl_->ioc, [this] { beast::get_lowest_layer(impl_->ws).close(); });
  impl_->thread.join();
}

std::optional<std::string> EventClient::WaitFor(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  std::optional<std::string> found;
  // The frames are searched before the close is looked at, so one that came just before the end is
  // still found. `match` runs with the mutex held and must not call back into this client.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& frame : impl_->frames) {
      if (match(frame)) {
        found = frame;
        return true;
      }
    }
    return impl_->close.has_value();
  });
  return found;
}

bool EventClient::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&text](const std::string& frame) { return frame == text; }, timeout).has_value();
}

std::vector<std::string> EventClient::Frames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->frames;
}

std::optional<EventClient::Close> EventClient::WaitForClose(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [this] { return impl_->close.has_value(); });
  return impl_->close;
}

}  // namespace e2e

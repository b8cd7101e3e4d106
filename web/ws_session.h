#pragma once
// Private to web/: one WebSocket connection of the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/session.h"
#include "web/ws_handle.h"

namespace web {

class IoWorker;
class Server;

inline constexpr std::size_t kWsMessageLimit = 1024 * 1024;

namespace http = beast::http;
namespace websocket = beast::websocket;

// One WebSocket client. Reads run continuously on the I/O thread; sends from
// any thread go through the handle's queue, one write in flight at a time.
class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  // `worker` runs the socket's io_context; nullptr for the server's I/O thread.
  WsSession(Server& app, tcp::socket socket, IoWorker* worker)
      : app_(app),
        worker_(worker),
        handle_(std::make_shared<WsHandle>(RemoteText(socket))),
        ws_(std::move(socket)) {}
  ~WsSession() override { handle_->Detach(); }

  void Accept(http::request<http::string_body> request);
  void OnDeadline() override;
  void Shutdown(bool force) override;
  asio::any_io_executor Executor() { return ws_.get_executor(); }
  IoWorker* Worker() const { return worker_; }

  // Posted by the handle.
  void StartWriting() { DoWrite(); }
  void OnOverflow();

 private:
  void OnAccepted(error_code ec);
  void DoRead();
  void OnRead(error_code ec);
  // Whether the next message may be read now (see kWaitingBytes).
  bool MayRead() const;
  // The handler thread has taken a message of `size` bytes.
  void OnTaken(std::size_t size);

  // I/O thread, as the handle's writer.
  void DoWrite();
  void DropSocket();
  // Drops the socket and finishes, unless a pending operation will.
  void EndSocket(error_code ec);

  // I/O thread; the end of the connection, whatever caused it. Runs once.
  void Finish(error_code ec);

  // Handler thread. onClose follows onOpen exactly once; when the server
  // stopped before onOpen ran, neither is delivered.
  void DeliverOpen();
  void DeliverMessage(const std::string& data, bool binary);
  void DeliverClose(const std::string& reason, std::uint16_t code);
  // Runs a handler; what it throws is logged, never passed on.
  template <typename F>
  void Call(F&& f);

  Server& app_;
  IoWorker* const worker_;
  const std::shared_ptr<WsHandle> handle_;
  websocket::stream<tcp::socket> ws_;
  // Holds one message at the most; Beast refuses a larger one (1009). The
  // byte beyond the limit lets Beast see a fragment that crosses it as too
  // big rather than fail on a full buffer.
  beast::flat_buffer readBuffer_{kWsMessageLimit + 1};
  http::request<http::string_body> upgradeRequest_;

  // I/O thread, as every member above unless a comment says otherwise.
  WsOutgoing current_;
  bool accepted_ = false;
  bool finished_ = false;
  std::size_t waitingMessages_ = 0;  // read, and not yet taken by the handler thread
  std::size_t waitingBytes_ = 0;
  bool readPaused_ = false;
  bool reading_ = false;  // a read is pending
  std::optional<std::pair<std::uint16_t, std::string>> localClose_;
  bool openDelivered_ = false;  // handler thread
};

}  // namespace web

#pragma once
// Private to web/: one HTTP connection of the server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http_message.h"
#include "web/session.h"

namespace web {

class Server;
namespace http = beast::http;

// One HTTP connection: read a request, hand it to the handler thread, write
// the answer, then read the next. Requests of one connection are taken one
// at a time, so pipelined answers leave in request order.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& app, tcp::socket socket) : app_(app), socket_(std::move(socket)) {}
  // I/O thread from here on, unless a comment says otherwise.

  void Start() { DoRead(); }

  // Handler thread.
  void RunHandler();

  // I/O thread, after RunHandler.
  void OnHandlerDone();
  void OnDeadline() override;
  void Shutdown(bool) override { Close(); }

 private:
  enum class State { Reading, Busy, Writing, Lingering, Closed };
  void DoRead();
  void OnRead(error_code ec, std::size_t n);
  void FailRequest(error_code ec);
  void OnRequest();
  void Upgrade();

  // The reply's bytes into wire_ and response_.body, so that it leaves in
  // one write. Handler thread while Busy, else I/O thread.
  void PrepareReply();

  // I/O thread, after PrepareReply.
  void StartWrite();
  void OnWritten(error_code ec);

  // An answer the layer gives itself when the request cannot go on.
  void ReplyAndClose(int status, std::string_view text);

  // Closing right after the answer would reset the connection if input is
  // still unread, and the peer could lose the answer; so half-close and drain.
  void Linger();
  void DoDiscard();
  void Close();
  Server& app_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string wire_;  // the reply's head, and a small body; same threads as response_
  bool replyKeepAlive_ = true;  // same threads as response_
  State state_ = State::Reading;
  bool requestStarted_ = false;
  bool headChecked_ = false;  // the framing of the request being read
  bool keepAlive_ = true;
  bool isHead_ = false;
  unsigned version_ = 11;
  Request request_;    // handler thread while Busy, else I/O thread
  Response response_;  // handler thread while Busy, else I/O thread
};

}  // namespace web

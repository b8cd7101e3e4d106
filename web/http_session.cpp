#include "web/http_session.h"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/http_reply.h"
#include "web/io_worker.h"
#include "web/server.h"
#include "web/url_decode.h"
#include "web/ws_session.h"

namespace web {
namespace {

using namespace std::chrono_literals;
namespace websocket = beast::websocket;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kKeepCapacity = 64 * 1024;  // larger reply buffers are freed after use
constexpr auto kLingerTimeout = 2s;  // draining input after a closing reply

// Without a '?' find gives npos and substr keeps the whole target; "/ws?x=1" gives "/ws".
std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Hands the connection to another io_context. False when the platform
// cannot (Windows without FileReplaceCompletionInformation): it then stays.
bool MoveSocket(tcp::socket& socket, asio::io_context& to) {
  error_code ec;
  // assign needs the protocol (IPv4 or IPv6), and the socket can be asked for it only while it
  // still owns the handle.
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  const tcp::socket::native_handle_type handle = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(to);
  moved.assign(local.protocol(), handle, ec);
  if (ec) {
    // Back where it was, to be served there.
    socket.assign(local.protocol(), handle, ec);
    return false;
  }
  // Move assignment takes over the executor too, so later operations on `socket` complete on `to`.
  socket = std::move(moved);
  return true;
}

// Whether the body's length is sure: a Transfer-Encoding only on HTTP/1.1,
// with chunked once and last (Beast reads any other as no body at all), and
// never beside a Content-Length. Otherwise a proxy in front may see the
// request's end elsewhere, and bytes of the body would pass for a request.
bool SoundFraming(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return true;
  return head.version() >= 11 && parser.chunked() &&
         head.find(http::field::content_length) == head.end();
}

}  // namespace

void HttpSession::RunHandler() {
  response_ = Response();
  // During a stop the handler is skipped and the fresh Response goes out as it is.
  if (!app_.stopping_.load(std::memory_order_relaxed)) app_.router_.Dispatch(request_, response_);
  // The swap really frees the memory, where clear() would keep the capacity for the life of the
  // connection.
  if (request_.body.capacity() > kReadChunk) std::string().swap(request_.body);
  PrepareReply();  // here rather than on the busier I/O thread
  // Must come last: from here on the I/O thread may use response_ and wire_.
  app_.CompleteOnIo(shared_from_this());
}

void HttpSession::OnHandlerDone() {
  // Shutdown can close the session while the handler is still running; its reply is then dropped.
  if (state_ == State::Closed) return;
  StartWrite();
}

void HttpSession::OnDeadline() {
  if (state_ == State::Reading && requestStarted_) {
    error_code ignored;
    socket_.cancel(ignored);  // the pending read must end before the linger reads
    // The cancelled read still calls OnRead, which finds the state no longer Reading and returns,
    // so it cannot close the connection under the 408.
    return ReplyAndClose(408, "Request Timeout");
  }
  Close();
}

void HttpSession::DoRead() {
  state_ = State::Reading;
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    parser_->eager(true);
    requestStarted_ = false;
    headChecked_ = false;
  }
  while (buffer_.size() > 0) {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!headChecked_ && parser_->is_header_done()) {
      headChecked_ = true;
      if (!SoundFraming(*parser_)) return ReplyAndClose(400, "Bad Request");
    }
    if (ec == http::error::need_more) break;
    if (ec) return FailRequest(ec);
    if (parser_->is_done()) return OnRequest();
    if (used == 0) break;
  }
  if (!requestStarted_) {
    requestStarted_ = buffer_.size() > 0 || parser_->got_some();
    deadline_ = After(requestStarted_ ? app_.timeouts_.request : app_.timeouts_.idle);
  }
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void HttpSession::OnRead(error_code ec, std::size_t n) {
  if (state_ != State::Reading) return;
  if (ec) return Close();  // eof before a whole request, reset, or Stop
  buffer_.commit(n);
  if (!requestStarted_) {
    requestStarted_ = true;
    deadline_ = After(app_.timeouts_.request);
  }
  DoRead();
}

void HttpSession::FailRequest(error_code ec) {
  // A header over 16 KiB ends as 431, a body over 1 MiB as 413, any other parse error as 400.
  if (ec == http::error::header_limit) return ReplyAndClose(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return ReplyAndClose(413, "Payload Too Large");
  ReplyAndClose(400, "Bad Request");
}

void HttpSession::OnRequest() {
  // No deadline runs while the handler works; StartWrite sets the next one.
  deadline_ = kNever;
  http::request<http::string_body>& message = parser_->get();
  // A view into the parser's message: it must be copied before parser_ is reset.
  const std::string_view target(message.target().data(), message.target().size());
  version_ = message.version();
  keepAlive_ = message.keep_alive();
  isHead_ = message.method() == http::verb::head;
  if (websocket::is_upgrade(message)) {
    const std::string& wsPath = app_.router_.WebSocketPath();
    if (!wsPath.empty() && PercentDecode(TargetPath(target), false) == wsPath) return Upgrade();
    // A refused upgrade is answered without the handler thread, and the connection may stay open
    // for more requests.
    parser_.reset();
    response_ = Response(404, "Not Found");
    PrepareReply();
    return StartWrite();
  }

  request_.method.assign(message.method_string().data(), message.method_string().size());
  request_.target.assign(target.data(), target.size());
  const std::size_t question = target.find('?');
  // Decoding comes after the split, so an encoded '?' stays in the path: "/a%3Fb?x=1" gives path
  // "/a?b" and query "x=1".
  request_.path = PercentDecode(target.substr(0, question), false);
  if (question == std::string_view::npos) {
    request_.query.clear();
  } else {
    request_.query.assign(target.substr(question + 1));
  }
  // Assigned in place so that the strings keep their capacity across requests.
  std::size_t count = 0;
  for (const auto& field : message) {
    if (count == request_.headers.size()) request_.headers.emplace_back();
    auto& [name, value] = request_.headers[count++];
    name.assign(field.name_string().data(), field.name_string().size());
    value.assign(field.value().data(), field.value().size());
  }
  // Cuts off entries of the previous request: after one with 12 headers, a request with 8 would
  // otherwise still show 4 old ones.
  request_.headers.resize(count);
  request_.body = std::move(message.body());
  parser_.reset();

  state_ = State::Busy;
  app_.ToHandler([self = shared_from_this()] { self->RunHandler(); });
}

void HttpSession::PrepareReply() {
  // Decided once per reply, so that the Connection header sent and the choice in OnWritten agree
  // even if a stop begins in between.
  replyKeepAlive_ = keepAlive_ && !app_.stopping_.load(std::memory_order_relaxed);
  BuildReply(ReplyForm{version_, replyKeepAlive_, isHead_, app_.serverName_}, response_, wire_);
}

void HttpSession::StartWrite() {
  state_ = State::Writing;
  deadline_ = After(app_.timeouts_.write);
  // The buffers only point at the two strings, which must stay unchanged until OnWritten.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire_),
                                                  asio::buffer(response_.body)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
    self->OnWritten(ec);
  });
}

void HttpSession::OnWritten(error_code ec) {
  if (state_ != State::Writing) return;
  if (ec) return Close();
  if (!replyKeepAlive_) return Linger();
  if (wire_.capacity() > kKeepCapacity) std::string().swap(wire_);
  if (response_.body.capacity() > kKeepCapacity) std::string().swap(response_.body);
  DoRead();
}

void HttpSession::ReplyAndClose(int status, std::string_view text) {
  parser_.reset();
  keepAlive_ = false;
  // The text is sent even if the previous request on this connection was a HEAD.
  isHead_ = false;
  response_ = Response(status, std::string(text));
  response_.SetHeader("Content-Type", "text/plain");
  PrepareReply();
  StartWrite();
}

void HttpSession::Linger() {
  state_ = State::Lingering;
  // Set once for the whole drain; DoDiscard does not renew it, so a peer that keeps sending is cut
  // off after two seconds.
  deadline_ = After(kLingerTimeout);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  DoDiscard();
}

void HttpSession::DoDiscard() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (self->state_ != State::Lingering) return;
                            if (ec) return self->Close();
                            self->DoDiscard();
                          });
}

void HttpSession::Close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  deadline_ = kNever;
  error_code ignored;
  // Operations still pending end with an error, and their callbacks return because the state is
  // already Closed.
  socket_.close(ignored);
  LeaveRegistry();
}

void HttpSession::Upgrade() {
  IoWorker* worker = app_.NextWorker();
  tcp::socket socket = std::move(socket_);
  if (worker != nullptr && !MoveSocket(socket, worker->Context())) worker = nullptr;
  auto ws = std::make_shared<WsSession>(app_, std::move(socket), worker);
  // The slot goes with the socket, so the connection stays counted until the WebSocket session
  // gives it up.
  ws->slot_ = std::move(slot_);
  http::request<http::string_body> request = parser_->release();
  parser_.reset();
  // Marked closed without calling Close(), as the socket now belongs to `ws`; a later Close()
  // returns at once.
  state_ = State::Closed;
  LeaveRegistry();
  if (worker == nullptr) {
    app_.Register(ws);
    return ws->Accept(std::move(request));
  }
  // The worker's registry may be touched only on its own thread, so adding and accepting are
  // posted there, in that order.
  asio::post(worker->Context(), [ws, worker, request = std::move(request)]() mutable {
    worker->Registry().Add(ws);
    ws->Accept(std::move(request));
  });
}

}  // namespace web

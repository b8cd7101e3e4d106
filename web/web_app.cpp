// The network side of WebApp: the listener, HTTP sessions and WebSocket
// sessions on one I/O thread, handing requests to the handler thread.
//
// Threads:
// - I/O thread (the caller of Run): owns the acceptor, the timers, the signal
//   set, the session registry and every socket. Nothing here needs a strand.
// - Handler thread: runs Router::Dispatch and the WebSocket handlers. It reads
//   an HTTP session's request_ and writes its response_ while the session is
//   Busy; the I/O thread leaves both alone until the completion comes back, and
//   the queues between the threads order the accesses.
// - Any thread: WebSocket sends (WsHandle::mutex_, which may take Asio's own
//   locks inside it), Stop() (Server::stateMutex_), completions
//   (Server::doneMutex_). No two of the layer's locks are held together.

#include "web/web_app.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "web/handler_thread.h"
#include "web/listen_socket.h"
#include "web/router.h"
#include "web/url_decode.h"
#include "web/web_log.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kWsMessageLimit = 1024 * 1024;
constexpr std::size_t kWsQueueMessages = 1024;
constexpr std::size_t kWsQueueBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kInlineBody = 4 * 1024;  // smaller bodies are copied behind the head
constexpr std::size_t kKeepCapacity = 64 * 1024;  // larger reply buffers are freed after use
// How long the I/O thread keeps polling once it ran out of work before it
// sleeps: a completion or a request that comes sooner costs no wake-up.
constexpr auto kIoSpin = std::chrono::microseconds(200);
constexpr auto kLingerTimeout = 2s;    // draining input after a closing reply
constexpr auto kStopGrace = 1s;        // close handshakes at Stop
// Deadlines are checked once per tick: a fifth of the shortest limit, so that
// short limits are kept closely, within these bounds (1 s with the defaults).
constexpr auto kMinTick = std::chrono::milliseconds(10);
constexpr auto kMaxTick = 1s;
constexpr Clock::time_point kNever = Clock::time_point::max();

// now + limit, saturating at kNever for very long limits.
Clock::time_point After(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  return limit >= kNever - now ? kNever : now + limit;
}

// A connection the I/O thread keeps in its registry, for deadlines and Stop.
class Session {
 public:
  virtual ~Session() = default;
  // The deadline passed (checked once per tick).
  virtual void OnDeadline() = 0;
  // The server stops; `force` when the grace time is over.
  virtual void Shutdown(bool force) = 0;

  Clock::time_point deadline_ = kNever;
  bool registered_ = false;
  std::list<std::shared_ptr<Session>>::iterator registryIt_;
};

class HttpSession;
class WsSession;

std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The current Date header value, formatted once per second per thread and
// without the locale.
std::string_view HttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32] = "";
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now == cachedSecond) return {text, length};
  std::tm utc{};
#ifdef _WIN32
  if (gmtime_s(&utc, &now) != 0) return {};
#else
  if (gmtime_r(&now, &utc) == nullptr) return {};
#endif
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
  cachedSecond = now;
  return {text, length};
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

// Everything WebApp does; WebApp::Impl only wraps it.
class Server {
 public:
  void RunLoop();
  void Listen();
  void RunIo();
  void DoAccept();
  void DoTick();
  void BeginStop();
  void Register(std::shared_ptr<Session> session);
  void Unregister(Session& session);
  void ToHandler(HandlerThread::Task task);  // I/O thread
  void FlushToHandler();                     // I/O thread
  void CompleteOnIo(std::shared_ptr<HttpSession> session);  // any thread
  void DrainCompletions();
  void SetListenState(int state);

  // Settings: written before Run, read on the I/O and handler threads.
  WebLog log_;
  Router router_{log_};
  WebSocketHandlers wsHandlers_;
  std::string serverName_ = "Vantrel";
  std::uint16_t port_ = 80;
  std::string bindAddress_ = "0.0.0.0";
  Timeouts timeouts_;

  HandlerThread handlerThread_;
  // Tasks for the handler thread, handed over after each pass of the I/O
  // loop so that the handler thread takes them in one batch. I/O thread.
  std::vector<HandlerThread::Task> toHandler_;
  std::atomic<bool> stopping_{false};  // set on the I/O thread, read by tasks
  std::atomic<std::uint16_t> boundPort_{0};

  std::mutex stateMutex_;  // guards stopRequested_, running_
  bool stopRequested_ = false;
  bool running_ = false;

  mutable std::mutex listenMutex_;  // guards listenState_
  mutable std::condition_variable listenChanged_;
  int listenState_ = 0;  // 0 not yet, 1 listening, 2 failed

  // Declared after everything the sessions use, so that pending handlers are
  // destroyed while the rest is still alive; the registry and the completion
  // list hold sockets and therefore go before the io_context.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::signal_set signals_{ioc_};
  asio::steady_timer tick_{ioc_};
  asio::steady_timer grace_{ioc_};
  asio::steady_timer acceptRetry_{ioc_};
  std::list<std::shared_ptr<Session>> sessions_;  // I/O thread
  std::mutex doneMutex_;  // guards done_, ioSleeping_
  std::vector<std::shared_ptr<HttpSession>> done_;
  bool ioSleeping_ = false;  // the I/O thread waits in the io_context; needs a post to wake
  std::atomic<bool> donePending_{false};  // done_ is non-empty; read without the lock
  std::vector<std::shared_ptr<HttpSession>> draining_;  // I/O thread
};

// One HTTP connection: read a request, hand it to the handler thread, write
// the answer, then read the next. Requests of one connection are taken one
// at a time, so pipelined answers leave in request order.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& app, tcp::socket socket) : app_(app), socket_(std::move(socket)) {}

  void Start() { DoRead(); }

  // Handler thread.
  void RunHandler() {
    response_ = Response();
    if (!app_.stopping_.load(std::memory_order_relaxed)) app_.router_.Dispatch(request_, response_);
    if (request_.body.capacity() > kReadChunk) std::string().swap(request_.body);
    BuildReply();  // here rather than on the busier I/O thread
    app_.CompleteOnIo(shared_from_this());
  }

  // I/O thread, after RunHandler.
  void OnHandlerDone() {
    if (state_ == State::Closed) return;
    StartWrite();
  }

  void OnDeadline() override {
    if (state_ == State::Reading && requestStarted_) {
      error_code ignored;
      socket_.cancel(ignored);  // the pending read must end before the linger reads
      return ReplyAndClose(408, "Request Timeout");
    }
    Close();
  }

  void Shutdown(bool) override { Close(); }

 private:
  enum class State { Reading, Busy, Writing, Lingering, Closed };

  void DoRead() {
    state_ = State::Reading;
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(kBodyLimit);
      parser_->eager(true);
      requestStarted_ = false;
    }
    while (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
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

  void OnRead(error_code ec, std::size_t n) {
    if (state_ != State::Reading) return;
    if (ec) return Close();  // eof before a whole request, reset, or Stop
    buffer_.commit(n);
    if (!requestStarted_) {
      requestStarted_ = true;
      deadline_ = After(app_.timeouts_.request);
    }
    DoRead();
  }

  void FailRequest(error_code ec) {
    if (ec == http::error::header_limit) return ReplyAndClose(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return ReplyAndClose(413, "Payload Too Large");
    ReplyAndClose(400, "Bad Request");
  }

  void OnRequest() {
    deadline_ = kNever;
    http::request<http::string_body>& message = parser_->get();
    const std::string_view target(message.target().data(), message.target().size());
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    isHead_ = message.method() == http::verb::head;
    if (websocket::is_upgrade(message)) {
      const std::string& wsPath = app_.router_.WebSocketPath();
      if (!wsPath.empty() && PercentDecode(TargetPath(target), false) == wsPath) return Upgrade();
      parser_.reset();
      response_ = Response(404, "Not Found");
      BuildReply();
      return StartWrite();
    }

    request_.method.assign(message.method_string().data(), message.method_string().size());
    request_.target.assign(target.data(), target.size());
    const std::size_t question = target.find('?');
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
    request_.headers.resize(count);
    request_.body = std::move(message.body());
    parser_.reset();

    state_ = State::Busy;
    app_.ToHandler([self = shared_from_this()] { self->RunHandler(); });
  }

  void Upgrade();

  // Writes status line and headers by hand into wire_; a small body goes
  // behind them, a large one stays in response_.body as a second buffer, so
  // the reply leaves in one write. Handler thread while Busy, else I/O thread.
  void BuildReply() {
    Response& res = response_;
    if (res.status < 100 || res.status > 999) res = Response(500, "Internal Server Error");
    replyKeepAlive_ = keepAlive_ && !app_.stopping_.load(std::memory_order_relaxed);
    std::string& out = wire_;
    out.clear();
    out += "HTTP/";
    out += static_cast<char>('0' + version_ / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version_ % 10);
    out += ' ';
    AppendNumber(out, static_cast<unsigned>(res.status));
    out += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [name, value] : res.headers) {
      // The framing headers are the server's own; a line break would split
      // the header block.
      if (EqualsIgnoreCase(name, "Server") || EqualsIgnoreCase(name, "Content-Length") ||
          EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
          name.empty() || HasLineBreak(name) || HasLineBreak(value)) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Date")) hasDate = true;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "Server: ";
    out += app_.serverName_;
    out += "\r\n";
    if (!hasDate) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    if (!bodyless) {
      out += "Content-Length: ";
      AppendNumber(out, res.body.size());
      out += "\r\n";
    }
    if (version_ >= 11 && !replyKeepAlive_) out += "Connection: close\r\n";
    if (version_ < 11 && replyKeepAlive_) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (bodyless || isHead_) {
      res.body.clear();
    } else if (res.body.size() <= kInlineBody) {
      out += res.body;
      res.body.clear();
    }
  }

  // I/O thread, after BuildReply.
  void StartWrite() {
    state_ = State::Writing;
    deadline_ = After(app_.timeouts_.write);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire_),
                                                    asio::buffer(response_.body)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(error_code ec) {
    if (state_ != State::Writing) return;
    if (ec) return Close();
    if (!replyKeepAlive_) return Linger();
    if (wire_.capacity() > kKeepCapacity) std::string().swap(wire_);
    if (response_.body.capacity() > kKeepCapacity) std::string().swap(response_.body);
    DoRead();
  }

  // An answer the layer gives itself when the request cannot go on.
  void ReplyAndClose(int status, std::string_view text) {
    parser_.reset();
    keepAlive_ = false;
    isHead_ = false;
    response_ = Response(status, std::string(text));
    response_.SetHeader("Content-Type", "text/plain");
    BuildReply();
    StartWrite();
  }

  // Closing right after the answer would reset the connection if input is
  // still unread, and the peer could lose the answer; so half-close and drain.
  void Linger() {
    state_ = State::Lingering;
    deadline_ = After(kLingerTimeout);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    DoDiscard();
  }

  void DoDiscard() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->state_ != State::Lingering) return;
                              if (ec) return self->Close();
                              self->DoDiscard();
                            });
  }

  void Close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    deadline_ = kNever;
    error_code ignored;
    socket_.close(ignored);
    app_.Unregister(*this);
  }

  Server& app_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string wire_;  // the reply's head, and a small body; same threads as response_
  bool replyKeepAlive_ = true;  // same threads as response_
  State state_ = State::Reading;
  bool requestStarted_ = false;
  bool keepAlive_ = true;
  bool isHead_ = false;
  unsigned version_ = 11;
  Request request_;    // handler thread while Busy, else I/O thread
  Response response_;  // handler thread while Busy, else I/O thread
};

enum class WsKind { Text, Binary, Close };

// One queued frame: its own payload, or a payload shared with other
// connections (a broadcast), or a close frame with its reason in `owned`.
struct WsOutgoing {
  WsKind kind = WsKind::Text;
  std::string owned;
  std::shared_ptr<const std::string> shared;
  std::uint16_t code = 0;

  const std::string& Data() const { return shared ? *shared : owned; }
};

// The handle the handlers hold: the send queue of one connection and a link
// to its session, cut when the session finishes. Outlives the session as long
// as anyone holds it; then every member is a no-op.
//
// Threads: any thread sends; the session's I/O thread takes the frames.
// mutex_ guards session_, out_, outBytes_, writing_, writable_, sendsClosed_.
// It is taken before Asio's own locks (a post), never inside another lock of
// the layer.
class WsHandle final : public WebSocketConnection {
 public:
  explicit WsHandle(std::string remote) : remote_(std::move(remote)) {}

  void SendText(std::string text) override {
    Enqueue(WsOutgoing{WsKind::Text, std::move(text), nullptr, 0});
  }
  void SendBinary(std::string data) override {
    Enqueue(WsOutgoing{WsKind::Binary, std::move(data), nullptr, 0});
  }
  void SendShared(std::shared_ptr<const std::string> payload, bool isBinary) override {
    if (!payload) return;
    Enqueue(WsOutgoing{isBinary ? WsKind::Binary : WsKind::Text, {}, std::move(payload), 0});
  }
  void Close(std::uint16_t code, std::string reason) override {
    if (reason.size() > 123) reason.resize(123);  // the limit of a close frame
    Enqueue(WsOutgoing{WsKind::Close, std::move(reason), nullptr, code});
  }
  std::string RemoteAddress() const override { return remote_; }

  // I/O thread. The session is ours until Detach.
  void Attach(WsSession* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }
  // I/O thread: the handshake is done; true when frames wait for a writer,
  // which the caller then becomes.
  bool BecomeWritable();
  // I/O thread, as the writer: moves the next frame into `out`; false (and
  // the writer role given up) when none is left.
  bool Next(WsOutgoing& out);
  // I/O thread, when the session ends: later sends are dropped.
  void Detach();

 private:
  void Enqueue(WsOutgoing message);

  const std::string remote_;
  std::mutex mutex_;
  WsSession* session_ = nullptr;
  std::deque<WsOutgoing> out_;
  std::size_t outBytes_ = 0;
  bool writing_ = false;
  bool writable_ = false;
  bool sendsClosed_ = false;
};

// One WebSocket client. Reads run continuously on the I/O thread; sends from
// any thread go through the handle's queue, one write in flight at a time.
class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server& app, tcp::socket socket)
      : app_(app), handle_(std::make_shared<WsHandle>(RemoteText(socket))), ws_(std::move(socket)) {}
  ~WsSession() override { handle_->Detach(); }

  void Accept(http::request<http::string_body> request) {
    handle_->Attach(this);
    upgradeRequest_ = std::move(request);
    deadline_ = After(app_.timeouts_.request);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [name = app_.serverName_](websocket::response_type& res) {
          res.set(http::field::server, name);
        }));
    ws_.read_message_max(kWsMessageLimit);
    ws_.async_accept(upgradeRequest_, [self = shared_from_this()](error_code ec) {
      self->OnAccepted(ec);
    });
  }

  void OnDeadline() override {
    // A handshake or a close that stalled: drop the connection; the pending
    // read then ends and reports the close.
    deadline_ = kNever;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    if (!accepted_) Finish(asio::error::timed_out);
  }

  void Shutdown(bool force) override {
    if (force || !accepted_) {
      if (!localClose_) localClose_.emplace(1001, "Server stopping");
      return Finish(asio::error::operation_aborted);
    }
    handle_->Close(1001, "Server stopping");
  }

  asio::any_io_executor Executor() { return ws_.get_executor(); }

  // Posted by the handle.
  void StartWriting() { DoWrite(); }
  void OnOverflow() {
    // The write in flight may never finish; bound the wait for it.
    if (!localClose_) localClose_.emplace(1008, "Send queue overflow");
    deadline_ = std::min(deadline_, After(app_.timeouts_.webSocketWrite));
  }

 private:
  void OnAccepted(error_code ec) {
    upgradeRequest_ = {};
    if (ec) return Finish(ec);
    accepted_ = true;
    deadline_ = kNever;
    app_.ToHandler([self = shared_from_this()] { self->DeliverOpen(); });
    DoRead();
    if (handle_->BecomeWritable()) DoWrite();
  }

  void DoRead() {
    ws_.async_read(readBuffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(error_code ec) {
    if (ec) return Finish(ec);
    std::string data = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    const bool binary = ws_.got_binary();
    app_.ToHandler([self = shared_from_this(), data = std::move(data), binary] {
      self->DeliverMessage(data, binary);
    });
    DoRead();
  }

  // I/O thread, as the handle's writer.
  void DoWrite() {
    if (finished_ || !handle_->Next(current_)) return;
    if (current_.kind == WsKind::Close) {
      if (!localClose_) localClose_.emplace(current_.code, current_.owned);
      deadline_ = std::min(deadline_, After(app_.timeouts_.webSocketWrite));
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code), current_.owned),
                      [self = shared_from_this()](error_code ec) {
                        // The read side sees the peer's answer and finishes.
                        if (ec) self->DropSocket();
                      });
      return;
    }
    ws_.text(current_.kind == WsKind::Text);
    ws_.async_write(asio::buffer(current_.Data()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->current_ = WsOutgoing();
                      if (ec) return self->DropSocket();
                      self->DoWrite();
                    });
  }

  void DropSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // I/O thread; the end of the connection, whatever caused it. Runs once.
  void Finish(error_code ec) {
    if (finished_) return;
    finished_ = true;
    std::uint16_t code = 1006;
    std::string reason;
    if (ec == websocket::error::message_too_big) {
      code = 1009;
      reason = "Message too big";
    } else if (localClose_) {
      code = localClose_->first;
      reason = localClose_->second;
    } else if (ec == websocket::error::closed) {
      code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
    }
    // Cut the handle before the registry lets the session go: a sender that
    // holds the handle's lock may still post to this session.
    handle_->Detach();
    DropSocket();
    deadline_ = kNever;
    app_.Unregister(*this);
    if (accepted_) {
      app_.ToHandler([self = shared_from_this(), reason, code] {
        self->DeliverClose(reason, code);
      });
    }
  }

  // Handler thread. onClose follows onOpen exactly once; when the server
  // stopped before onOpen ran, neither is delivered.
  void DeliverOpen() {
    if (app_.stopping_.load()) return;
    openDelivered_ = true;
    Call([&] {
      if (app_.wsHandlers_.onOpen) app_.wsHandlers_.onOpen(handle_);
    });
  }
  void DeliverMessage(const std::string& data, bool binary) {
    if (!openDelivered_ || app_.stopping_.load(std::memory_order_relaxed)) return;
    Call([&] {
      if (app_.wsHandlers_.onMessage) app_.wsHandlers_.onMessage(handle_, data, binary);
    });
  }
  void DeliverClose(const std::string& reason, std::uint16_t code) {
    if (!openDelivered_) return;
    openDelivered_ = false;
    Call([&] {
      if (app_.wsHandlers_.onClose) app_.wsHandlers_.onClose(handle_, reason, code);
    });
  }

  template <typename F>
  void Call(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      app_.log_.Write(LogLevel::Error, std::string("WebSocket handler threw: ") + e.what());
    } catch (...) {
      app_.log_.Write(LogLevel::Error, "WebSocket handler threw an unknown exception");
    }
  }

  Server& app_;
  const std::shared_ptr<WsHandle> handle_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer readBuffer_;
  http::request<http::string_body> upgradeRequest_;

  // I/O thread.
  WsOutgoing current_;
  bool accepted_ = false;
  bool finished_ = false;
  std::optional<std::pair<std::uint16_t, std::string>> localClose_;

  bool openDelivered_ = false;  // handler thread
};

bool WsHandle::BecomeWritable() {
  std::lock_guard<std::mutex> lock(mutex_);
  writable_ = true;
  if (out_.empty() || writing_) return false;
  writing_ = true;
  return true;
}

bool WsHandle::Next(WsOutgoing& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_.empty() || session_ == nullptr) {
    writing_ = false;
    return false;
  }
  out = std::move(out_.front());
  out_.pop_front();
  outBytes_ -= out.Data().size();
  return true;
}

void WsHandle::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = nullptr;
  sendsClosed_ = true;
  out_.clear();
  outBytes_ = 0;
}

void WsHandle::Enqueue(WsOutgoing message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sendsClosed_ || session_ == nullptr) return;
  bool overflowed = false;
  if (message.kind != WsKind::Close && (out_.size() >= kWsQueueMessages ||
                                        outBytes_ + message.Data().size() > kWsQueueBytes)) {
    // A client that does not read: close it rather than grow.
    overflowed = true;
    out_.clear();
    outBytes_ = 0;
    message = WsOutgoing{WsKind::Close, "Send queue overflow", nullptr, 1008};
  }
  if (message.kind == WsKind::Close) sendsClosed_ = true;
  outBytes_ += message.Data().size();
  out_.push_back(std::move(message));
  // While session_ is set the registry holds the session, so it is alive here.
  if (writable_ && !writing_) {
    writing_ = true;
    asio::post(session_->Executor(), [self = session_->shared_from_this()] { self->StartWriting(); });
  }
  if (overflowed) {
    asio::post(session_->Executor(), [self = session_->shared_from_this()] { self->OnOverflow(); });
  }
}


void HttpSession::Upgrade() {
  auto ws = std::make_shared<WsSession>(app_, std::move(socket_));
  http::request<http::string_body> request = parser_->release();
  parser_.reset();
  state_ = State::Closed;
  app_.Unregister(*this);
  app_.Register(ws);
  ws->Accept(std::move(request));
}

}  // namespace

void Server::SetListenState(int state) {
  {
    std::lock_guard<std::mutex> lock(listenMutex_);
    listenState_ = state;
  }
  listenChanged_.notify_all();
}

void Server::Listen() {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(bindAddress_, ec);
  if (ec) throw std::runtime_error("invalid bind address \"" + bindAddress_ + "\": " + ec.message());
  const tcp::endpoint endpoint(address, port_);
  const std::string where = bindAddress_ + ":" + std::to_string(port_);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && ReuseAddressOnListen()) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  }
  boundPort_ = acceptor_.local_endpoint(ec).port();
}

void Server::RunLoop() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopRequested_) {
      SetListenState(2);
      return;
    }
    running_ = true;
  }
  try {
    Listen();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      running_ = false;
    }
    SetListenState(2);
    throw;
  }

  handlerThread_.Start();
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](error_code ec, int) {
    if (!ec) BeginStop();
  });
  DoAccept();
  DoTick();
  log_.Write(LogLevel::Info, "Vantrel web server is running at http://" + bindAddress_ + ":" +
                                 std::to_string(boundPort_.load()) + " using 1 handler thread");
  SetListenState(1);

  RunIo();

  // Sessions still in their close handshake when the grace time ran out.
  const std::list<std::shared_ptr<Session>> rest = sessions_;
  for (const auto& session : rest) session->Shutdown(true);
  sessions_.clear();
  FlushToHandler();
  handlerThread_.Stop();  // delivers the last onClose calls
  error_code ignored;
  signals_.clear(ignored);
  acceptor_.close(ignored);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = false;
  }
  log_.Write(LogLevel::Info, "Vantrel web server stopped");
}

void Server::DoAccept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: retry a little later, not in a spin.
      log_.Write(LogLevel::Warning, "accept failed: " + ec.message());
      acceptRetry_.expires_after(50ms);
      acceptRetry_.async_wait([this](error_code waitEc) {
        if (!waitEc && !stopping_) DoAccept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    Register(session);
    session->Start();
    DoAccept();
  });
}

void Server::DoTick() {
  const Timeouts& t = timeouts_;
  const auto shortest = std::min({t.request, t.idle, t.write, t.webSocketWrite});
  tick_.expires_after(std::clamp<Clock::duration>(shortest / 5, kMinTick, kMaxTick));
  tick_.async_wait([this](error_code ec) {
    if (ec || stopping_) return;
    const Clock::time_point now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::shared_ptr<Session> session = *it++;  // OnDeadline may unregister it
      if (session->deadline_ <= now) session->OnDeadline();
    }
    DoTick();
  });
}

void Server::BeginStop() {
  if (stopping_) return;
  stopping_ = true;
  log_.Write(LogLevel::Info, "Vantrel web server stopping");
  error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  tick_.cancel();
  acceptRetry_.cancel();
  const std::list<std::shared_ptr<Session>> all = sessions_;
  for (const auto& session : all) session->Shutdown(false);
  if (sessions_.empty()) return;
  grace_.expires_after(kStopGrace);
  grace_.async_wait([this](error_code ec) {
    if (!ec) ioc_.stop();
  });
}

void Server::Register(std::shared_ptr<Session> session) {
  sessions_.push_front(session);
  session->registryIt_ = sessions_.begin();
  session->registered_ = true;
}

void Server::Unregister(Session& session) {
  if (!session.registered_) return;
  session.registered_ = false;
  sessions_.erase(session.registryIt_);
  if (stopping_ && sessions_.empty()) grace_.cancel();
}

// ioc_.run(), except that the thread polls for a short while before it
// sleeps: a request or a handler's completion that comes within kIoSpin is
// picked up without a wake-up, and completions need no post while it polls.
void Server::RunIo() {
  Clock::time_point lastWork = Clock::now();
  for (;;) {
    std::size_t ran = ioc_.poll();
    FlushToHandler();
    if (ioc_.stopped()) return;
    if (donePending_.load(std::memory_order_acquire)) {
      DrainCompletions();
      FlushToHandler();
      ran = 1;
    }
    const Clock::time_point now = Clock::now();
    if (ran > 0) {
      lastWork = now;
      continue;
    }
    if (now - lastWork < kIoSpin) continue;
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      if (!done_.empty()) continue;
      ioSleeping_ = true;
    }
    ioc_.run_one();
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      ioSleeping_ = false;
    }
    FlushToHandler();
    if (ioc_.stopped()) return;
    lastWork = Clock::now();
  }
}

void Server::ToHandler(HandlerThread::Task task) { toHandler_.push_back(std::move(task)); }

void Server::FlushToHandler() { handlerThread_.PostAll(toHandler_); }

void Server::CompleteOnIo(std::shared_ptr<HttpSession> session) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_.push_back(std::move(session));
    donePending_.store(true, std::memory_order_release);
    // One post per sleep: it carries every completion that arrives before it runs.
    wake = ioSleeping_;
    ioSleeping_ = false;
  }
  if (wake) asio::post(ioc_, [this] { DrainCompletions(); });
}

void Server::DrainCompletions() {
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    draining_.swap(done_);
    donePending_.store(false, std::memory_order_relaxed);
  }
  for (const auto& session : draining_) session->OnHandlerDone();
  draining_.clear();
}

struct WebApp::Impl {
  Server server;
};

WebApp::WebApp() : impl_(std::make_unique<Impl>()) {}
WebApp::~WebApp() = default;

void WebApp::Route(std::string path, Handler handler, MethodSet methods) {
  impl_->server.router_.Add(std::move(path), std::move(handler), methods);
}
void WebApp::CatchAll(Handler handler) { impl_->server.router_.SetCatchAll(std::move(handler)); }
void WebApp::WebSocket(std::string path, WebSocketHandlers handlers) {
  impl_->server.router_.SetWebSocketPath(std::move(path));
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
  if (timeouts.request <= zero || timeouts.idle <= zero || timeouts.write <= zero ||
      timeouts.webSocketWrite <= zero) {
    throw std::invalid_argument("web time limits must be positive");
  }
  impl_->server.timeouts_ = timeouts;
}

void WebApp::Run() { impl_->server.RunLoop(); }

void WebApp::Stop() {
  std::lock_guard<std::mutex> lock(impl_->server.stateMutex_);
  impl_->server.stopRequested_ = true;
  if (impl_->server.running_) asio::post(impl_->server.ioc_, [server = &impl_->server] { server->BeginStop(); });
}

uint16_t WebApp::BoundPort() const { return impl_->server.boundPort_.load(); }

bool WebApp::WaitUntilListening(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->server.listenMutex_);
  impl_->server.listenChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return impl_->server.listenState_ != 0; });
  return impl_->server.listenState_ == 1;
}

}  // namespace web

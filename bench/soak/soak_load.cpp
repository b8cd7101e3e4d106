/*
 * Numbers the camera's answers, sends requests at set rates and reads the resulting events back,
 * so that a lost or reordered answer shows. A request goes from an HttpLoad thread through the
 * service to SoakCamera's responder, which writes the next number into its answer; FindSequence
 * gets it out again when the event reaches a Client. All clients share one I/O thread and write to
 * reports under a mutex, from which the caller takes copies; HttpLoad guards its counts in the
 * same way. The functions at the end read a process's figures from /proc.
 */
#include "bench/soak/soak_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/camera_simulator.h"

namespace soak {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = CameraSimulator::ReceivedRequest;

// The prefix and the digit count must match the format in SequenceMark. Together they make 12
// bytes, a length the image answers depend on.
constexpr std::string_view kMarkPrefix = "SEQ#";
constexpr size_t kMarkDigits = 8;
// Compared byte for byte with the first frame, so the order of the fields and the spacing count.
constexpr char kConnected[] = R"({"message":"WebSocket connected successfully","type":"connected"})";
constexpr char kProbePath[] = "/ctrl/getbatch?catalog=security";

// Reads exactly eight digits and ignores what follows: "00000042" and a quote give 42. Shorter
// text or another character gives 0, which means "no number" everywhere here.
uint64_t ParseDigits(std::string_view text) {
  if (text.size() < kMarkDigits) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < kMarkDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return value;
}

// Returns the raw text of the first match, without percent-decoding; a missing key and an empty
// value both give an empty string. The "=" is part of the comparison, so asking for "k" does not
// match "key=1".
std::string QueryValue(const std::string& target, const std::string& key) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return {};
  std::istringstream pairs(target.substr(query + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
  }
  return {};
}

// Camera answers of every kind the service meets, each numbered.
std::string NumberedAnswer(const Request& request, uint64_t sequence, size_t imageBytes) {
  // Each branch below puts this mark into its body, the error answers included, so no kind of
  // answer escapes the count.
  const std::string mark = SequenceMark(sequence);
  const std::string& target = request.target;
  const std::string path = target.substr(0, target.find('?'));
  const char* json = "application/json";
  const std::string desc = "\"desc\":\"" + mark + "\"";
  if (path == "/ctrl/get") {
    return CameraSimulator::MakeAnswer(
        200, "OK", json,
        "{\"code\":0," + desc + ",\"key\":\"" + QueryValue(target, "k") +
            "\",\"type\":2,\"ro\":0,\"value\":\"" + std::to_string(sequence % 1000) + "\",\"opts\":[]}");
  }
  // Must come before the general "/ctrl/pt" branch further down, which would answer a query
  // without any position. Answer 1000 gives pan 280 and tilt -10.
  if (path == "/ctrl/pt" && QueryValue(target, "action") == "query") {
    return CameraSimulator::MakeAnswer(200, "OK", json,
                                       "{\"code\":0," + desc + ",\"data\":{\"pan_pos\":" +
                                           std::to_string(sequence % 360) + ",\"tilt_pos\":-" +
                                           std::to_string(sequence % 90) + "}}");
  }
  if (path == "/ctrl/preset" && QueryValue(target, "action") == "get_info") {
    const std::string index = QueryValue(target, "index");
    return CameraSimulator::MakeAnswer(200, "OK", json,
                                       "{\"code\":0," + desc + ",\"data\":{\"index\":\"" + index +
                                           "\",\"name\":\"preset " + index +
                                           " \\u00e9t\\u00e9\",\"unit\":\"ms\",\"speed\":5}}");
  }
  if (path.rfind("/app_data/", 0) == 0 && path.find("thm_") != std::string::npos) {
    // At least 32 bytes, so that the mark at bytes 4 to 15 fits however small the size asked for.
    // The replacement is as long as what it replaces, so the image keeps its size.
    std::string image = CameraSimulator::FakeJpeg(target, std::max<size_t>(imageBytes, 32));
    image.replace(4, mark.size(), mark);  // FF D8 FF E0, then the mark
    return CameraSimulator::MakeAnswer(200, "OK", "image/jpeg", image);
  }
  if (path == "/ctrl/fail") {
    return CameraSimulator::MakeAnswer(500, "Internal Server Error", json, "{\"code\":-1," + desc + "}");
  }
  if (path == "/ctrl/pt" || path == "/ctrl/preset" || path == "/ctrl/set") {
    return CameraSimulator::MakeAnswer(200, "OK", json, "{\"code\":0," + desc + "}");
  }
  // Plain text as well, from a path the camera does not know.
  return CameraSimulator::MakeAnswer(404, "Not Found", "text/plain", "no such path " + mark);
}

}  // namespace

// Number 7 becomes "SEQ#00000007". The remainder keeps the text at eight digits, the fixed length
// that ParseDigits expects.
std::string SequenceMark(uint64_t sequence) {
  char text[32];
  std::snprintf(text, sizeof(text), "SEQ#%08llu", static_cast<unsigned long long>(sequence % 100000000));
  return text;
}

// Returns the answer number in an event, or 0 when there is none. Text answers show the mark as it
// is; images arrive as Base64, where it has to be decoded first.
uint64_t FindSequence(std::string_view event) {
  size_t at = event.find(kMarkPrefix);
  if (at != std::string_view::npos) return ParseDigits(event.substr(at + kMarkPrefix.size()));
  constexpr std::string_view kImageKey = "\"body_b64\":\"";
  at = event.find(kImageKey);
  if (at == std::string_view::npos) return 0;
  at += kImageKey.size();
  // 24 Base64 characters are the first 18 bytes: FF D8 FF E0 and the mark.
  constexpr int kChars = 24;
  // An image too short for the 24 characters has no number, and the decoder never reads past the
  // event.
  if (event.size() < at + kChars) return 0;
  unsigned char bytes[kChars];
  const int length =
      EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(event.data() + at), kChars);
  // 24 characters decode to 18 bytes, and bad Base64 gives -1. At least 16 are needed: 4 of the
  // image's start, 4 of the prefix and 8 digits.
  if (length < 16) return 0;
  const std::string_view head(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  if (head.substr(4, kMarkPrefix.size()) != kMarkPrefix) return 0;
  return ParseDigits(head.substr(4 + kMarkPrefix.size()));
}

// ---- camera -------------------------------------------------------------------

SoakCamera::SoakCamera(fs::path link, size_t imageBytes) : link_(std::move(link)), imageBytes_(imageBytes) {}

// The simulator goes first, then the link that points to its terminal. A failed removal is
// ignored, so the destructor does not throw for it.
SoakCamera::~SoakCamera() {
  sim_.reset();
  std::error_code ignored;
  fs::remove(link_, ignored);
}

// Each call that finds no simulator builds a new one, with a terminal of its own. The counter
// lives in SoakCamera and not in the simulator, so the numbers go on rising after a replug, as the
// clients' order check needs.
void SoakCamera::Plug() {
  if (sim_) return;
  CameraSimulatorOptions options;
  options.recordFrames = false;  // hours of frames would only grow the driver
  auto sim = std::make_unique<CameraSimulator>(options);
  // The responder needs the simulator it belongs to. The plain pointer stays right after the move
  // into `sim_`, since only the ownership moves.
  CameraSimulator* camera = sim.get();
  sim->SetResponder([this, camera](const Request& request) -> std::optional<std::string> {
    // The probe's answer is never published, so it takes no number.
    if (request.target == kProbePath) return camera->DefaultAnswer(request);
    // Counts up before use: the first answer is 1, and 0 is left free to mean "no number".
    return NumberedAnswer(request, ++sequence_, imageBytes_);
  });
  sim->SetAutoPing(2000);
  sim->Start();
  // A new link beside the old one, renamed over it: the service never sees
  // the path missing.
  fs::path fresh = link_;
  fresh += ".new";
  std::error_code ignored;
  // A leftover from an earlier attempt would make create_symlink fail.
  fs::remove(fresh, ignored);
  fs::create_symlink(sim->PortPath(), fresh);
  fs::rename(fresh, link_);
  // Comes last, so that an exception in the steps above leaves the camera unplugged and a later
  // call can try again.
  sim_ = std::move(sim);
}

// The link stays and points to a terminal that is gone, until the next Plug replaces it.
void SoakCamera::Unplug() {
  if (!sim_) return;
  sim_->ClosePty();
  sim_.reset();
}

void SoakCamera::ChannelDown() {
  if (sim_) sim_->SendChannelDown();
}

// Does nothing while unplugged or when the channel is already up, so it can be called after any
// Plug.
void SoakCamera::ChannelUp() {
  if (sim_ && !sim_->ChannelIsUp()) sim_->SendChannelUp();
}

// ---- HTTP load -------------------------------------------------------------------

namespace {

// One keep-alive HTTP/1.1 connection on a plain socket, every wait bounded.
class HttpConnection {
 public:
  explicit HttpConnection(int port) : port_(port) {}
  ~HttpConnection() { Drop(); }

  // The status of the answer, or 0 when there was none (the connection is
  // then dropped, and made again by the next call).
  int Exchange(const std::string& request, std::string* body = nullptr) {
    if (fd_ < 0 && !Connect()) return 0;
    if (!SendAll(request)) return Fail();
    // Kept between calls: bytes that arrive beyond one answer stay here as the start of the next.
    std::string& in = input_;
    size_t headerEnd;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome()) return Fail();
    }
    if (in.compare(0, 9, "HTTP/1.1 ") != 0) return Fail();
    const int status = std::atoi(in.c_str() + 9);
    // A lower-case copy, because header names may come in any case. It also outlives the erase
    // below, and the test for "connection: close" still needs it.
    std::string headers = in.substr(0, headerEnd);
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The length comes from Content-Length alone; without that header the body counts as empty.
    // The 17 skips the line break and the name with its colon, and strtoul skips the space.
    size_t bodyLength = 0;
    const size_t lengthAt = headers.find("\r\ncontent-length:");
    if (lengthAt != std::string::npos) bodyLength = std::strtoul(headers.c_str() + lengthAt + 17, nullptr, 10);
    while (in.size() < headerEnd + 4 + bodyLength) {
      if (!ReadSome()) return Fail();
    }
    if (body) *body = in.substr(headerEnd + 4, bodyLength);
    // Removes just this answer. Anything left in front would be read as the next status line.
    in.erase(0, headerEnd + 4 + bodyLength);
    if (headers.find("\r\nconnection: close") != std::string::npos) Drop();
    return status;
  }

 private:
  bool Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Drop();
      return false;
    }
    return true;
  }
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    // send may take only part of the data, so the loop goes on from where it stopped.
    while (sent < data.size()) {
      if (!WaitFor(POLLOUT)) return false;
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadSome() {
    if (!WaitFor(POLLIN)) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // 0 means that the other side closed the connection, which ends the exchange just like an
    // error.
    if (n <= 0) return false;
    input_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // The 10 s limit is for one wait, not for a whole exchange: an answer that trickles in may take
  // longer.
  bool WaitFor(short events) {
    pollfd entry{fd_, events, 0};
    return poll(&entry, 1, 10000) == 1;
  }
  // The connection can't be used again after a failure, since the late rest of this answer would
  // be taken for the next one.
  int Fail() {
    Drop();
    return 0;
  }
  // May be called when already closed. Clearing the input keeps old bytes away from a new
  // connection.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    input_.clear();
  }

  const int port_;
  int fd_ = -1;
  std::string input_;
};

// The panel's camera paths: every kind of answer, moves that the dispatcher
// spaces and folds, images, errors.
const char* const kPanelPaths[] = {
    "/ctrl/get?k=iso",
    "/ctrl/get?k=wb",
    "/ctrl/pt?action=query&detail=y",
    "/ctrl/preset?action=get_info&index=",
    "/ctrl/set?iso=400",
    "/app_data/thm_",
    "/ctrl/get?k=lens_focus_pos",
    "/ctrl/missing",
    "/ctrl/fail",
    "/ctrl/pt?action=left&speed=3",
    "/ctrl/pt?action=stop",
    "/ctrl/get?k=ev",
};

// Goes through the 12 paths in turn and completes those that end in "=" or "_": n = 3 asks for
// preset 3, n = 15 for preset 5, and n = 17 for "thm_17.jpg".
std::string PanelTarget(uint64_t n) {
  std::string target = kPanelPaths[n % (sizeof(kPanelPaths) / sizeof(kPanelPaths[0]))];
  if (target.back() == '=') target += std::to_string(n % 10);
  if (target.back() == '_') target += std::to_string(n % 50) + ".jpg";
  return target;
}

std::string MakeRequest(const std::string& method, const std::string& target) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
  // The body is 5 bytes long, as its Content-Length says; the two have to change together.
  return request + (method == "GET" ? "\r\n" : "Content-Length: 5\r\n\r\nx=1&y");
}

}  // namespace

RequestMaker PanelRequests(bool mixMethods) {
  return [mixMethods](uint64_t n) {
    // The panel forwards whatever method it uses; the camera gets a GET.
    const char* method = !mixMethods ? "GET" : (n % 3 == 0 ? "POST" : (n % 3 == 1 ? "PUT" : "GET"));
    return MakeRequest(method, PanelTarget(n));
  };
}

RequestMaker ApiRequests(const std::string& cameraLink) {
  // Without discovered devices the first device registered is "device1" and
  // becomes the active one; the second, on the same port, is "device2" each
  // time round. Each switch restarts the camera link. A hot-plug event
  // rebuilds the registry from discovery, without these: some actions then
  // fail (400, 404) until the next round has registered them again.
  const std::string first = "action=register&name=soak&serialPort=" + cameraLink;
  // The order matters: "device2" is registered before the switch to it, and "device1" is active
  // again before "device2" is deleted.
  const std::vector<std::string> actions = {
      "action=devices",
      "action=register&name=spare&serialPort=" + cameraLink,
      "action=switch&deviceId=device2",
      "key=speed&value=",
      "action=switch&deviceId=device1",
      "action=getactive",
      "action=delete&deviceId=device2",
      "action=listdevice",
  };
  return [first, actions](uint64_t n) {
    // The first registration is sent once, then the eight actions repeat: n = 1 and n = 9 both
    // send the first of them. The speed runs from 1 to 9; n = 4 sends 5.
    std::string query = n == 0 ? first : actions[(n - 1) % actions.size()];
    if (query.back() == '=') query += std::to_string(n % 9 + 1);
    return MakeRequest("GET", "/usbvideoctrl?" + query);
  };
}

HttpLoad::HttpLoad(int port, double perSecond, RequestMaker makeRequest)
    : port_(port),
      period_(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::max(perSecond, 0.001)))),
      makeRequest_(std::move(makeRequest)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
HttpLoad::~HttpLoad() { Stop(); }

void HttpLoad::Start() {
  // Set before the thread exists, or its loop could see false and end at once.
  running_ = true;
  thread_ = std::thread(&HttpLoad::Run, this);
}

// Can be called twice, or without a Start. It waits for the current exchange and the sleep after
// it, so the counts no longer change once it returns.
void HttpLoad::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

HttpCounts HttpLoad::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// Sends one request at a time and waits for its answer, so a slow service lowers the rate. `n`
// goes up after failures too, so a request that failed is not repeated.
void HttpLoad::Run() {
  using Clock = std::chrono::steady_clock;
  HttpConnection connection(port_);
  uint64_t n = 0;
  auto next = Clock::now();
  while (running_.load()) {
    const std::string request = makeRequest_(n++);
    std::string body;
    // Done outside the lock, so that Counts does not have to wait for a slow answer.
    const int status = connection.Exchange(request, &body);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status == 200) ++counts_.queued;
      else if (status == 503) ++counts_.refused;
      else if (status == 0) ++counts_.failures;
      else ++counts_.other;
      // 200 and 503 are the expected answers. Of the others, the first five are kept, with the
      // request line and up to 200 bytes of the body, which bounds the memory.
      if (status != 200 && status != 503 && counts_.samples.size() < 5) {
        counts_.samples.push_back(std::to_string(status) + " " + request.substr(0, request.find('\r')) +
                                  " " + body.substr(0, 200));
      }
    }
    // A refused connection fails at once; the pause keeps the thread from trying again without a
    // break.
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The next time is counted from the planned one, so a late request shortens the following
    // sleep. At 20 requests per second each step is 50 ms.
    next += period_;
    const auto now = Clock::now();
    // Behind by far (a slow service): go on from now rather than burst.
    if (next + std::chrono::seconds(1) < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

// ---- WebSocket clients ----------------------------------------------------------

namespace {

// The state of one connection, made anew for each attempt. The handlers share its ownership, so
// the stream and the buffer last until the final pending operation is over, even when the client
// has moved on.
struct Connection {
  explicit Connection(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  bool greeted = false;
  bool writing = false;
  uint64_t frames = 0;
};

}  // namespace

class Client;

// `ioc` is declared first and so destroyed last, after the clients, whose timers and sockets
// belong to it.
struct WsClients::Impl {
  asio::io_context ioc;
  // Keeps run() from returning in moments when no operation is pending; Stop lets it go.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::endpoint endpoint;
  double runSeconds = 60;
  std::thread thread;
  std::vector<std::shared_ptr<Client>> clients;  // set before the thread starts
  std::mt19937 random{20251226};                  // I/O thread
  // Atomic because the I/O thread counts while the caller polls it through Connected.
  std::atomic<int> greeted{0};
  bool stopped = false;  // guarded by mutex

  mutable std::mutex mutex;
  std::vector<ClientReport> reports;  // guarded by mutex
};

// One client. Threads: the I/O thread only; its report is under impl_.mutex.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(WsClients::Impl& impl, size_t index, ClientRole role, double stallSeconds)
      : impl_(impl), index_(index), role_(role), stallSeconds_(stallSeconds), timer_(impl.ioc) {}

  void Connect() {
    if (stopped_) return;
    auto conn = std::make_shared<Connection>(impl_.ioc);
    conn_ = conn;
    auto& stream = beast::get_lowest_layer(conn->ws);
    // One deadline for the TCP connect and the WebSocket handshake together. It is lifted
    // afterwards, since a quiet or deliberately stalled connection has to stay open.
    stream.expires_after(std::chrono::seconds(10));
    stream.async_connect(impl_.endpoint, [self = shared_from_this(), conn](error_code ec) {
      if (ec) return self->End(conn, ec);
      conn->ws.async_handshake("127.0.0.1", "/ws", [self, conn](error_code ec2) {
        if (ec2) return self->End(conn, ec2);
        beast::get_lowest_layer(conn->ws).expires_never();
        self->Update([](ClientReport& r) { ++r.connects; });
        self->Read(conn);
      });
    });
  }

  // Closing the socket makes pending operations fail. Their handlers then find `conn_` empty and
  // return without planning a reconnect.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
    if (conn_) {
      error_code ignored;
      beast::get_lowest_layer(conn_->ws).socket().close(ignored);
      conn_.reset();
    }
  }

 private:
  template <typename F>
  void Update(F&& f) {
    std::lock_guard<std::mutex> lock(impl_.mutex);
    // After WsClients::Stop has set the flag the reports are frozen, so the ends it causes are not
    // counted.
    if (!impl_.stopped) f(impl_.reports[index_]);
  }
  void Problem(const std::string& text) {
    Update([&](ClientReport& r) {
      if (r.problem.empty()) r.problem = text;
    });
  }

  void Read(const std::shared_ptr<Connection>& conn) {
    conn->ws.async_read(conn->buffer, [self = shared_from_this(), conn](error_code ec, size_t) {
      self->OnRead(conn, ec);
    });
  }

  void OnRead(const std::shared_ptr<Connection>& conn, error_code ec) {
    if (ec) return End(conn, ec);
    // A frame of a connection that was already given up is dropped, and no further read is started
    // on it.
    if (conn != conn_) return;
    const auto data = conn->buffer.cdata();
    OnFrame(*conn, std::string_view(static_cast<const char*>(data.data()), data.size()));
    // The text handed to OnFrame points into this buffer, so it is cleared only afterwards.
    // Without this the next message would be appended to the old one.
    conn->buffer.consume(conn->buffer.size());
    // The greeting counts as well: the first stall comes at frame 100, later ones after 50 to 249
    // frames. No read is pending during a stall, so unread data piles up towards the service.
    if (role_ == ClientRole::Staller && conn->greeted && ++conn->frames >= stallAfter_) {
      conn->frames = 0;
      stallAfter_ = 50 + impl_.random() % 200;
      Update([](ClientReport& r) { ++r.stalls; });
      After(std::chrono::milliseconds(static_cast<int64_t>(stallSeconds_ * 1000)), [this] {
        if (conn_) Read(conn_);
      });
      return;
    }
    Read(conn);
  }

  void OnFrame(Connection& conn, std::string_view text) {
    if (!conn.greeted) {
      conn.greeted = true;
      if (text != kConnected) Problem("first frame was not the connected message: " + std::string(text.substr(0, 200)));
      // A reader is counted at its first greeting only, so reconnecting can't push the number past
      // that of the readers.
      if (role_ == ClientRole::Reader && !everGreeted_) ++impl_.greeted;
      everGreeted_ = true;
      if (role_ == ClientRole::Reconnector) Greeted(conn);
      Update([](ClientReport& r) { ++r.frames; });
      return;
    }
    // Searched and decoded before the lock is taken, to hold it briefly.
    const uint64_t sequence = FindSequence(text);
    const bool wellFormed = text.size() >= 2 && text.front() == '{' && text.back() == '}';
    Update([&](ClientReport& r) {
      ++r.frames;
      if (!wellFormed && r.problem.empty()) r.problem = "not a JSON object: " + std::string(text.substr(0, 200));
      if (sequence == 0) return;
      ++r.numbered;
      // Numbers must rise, but gaps are accepted here: 7, 9 is fine, while an 8 or another 9 after
      // it is out of order and leaves the last number at 9. The last number outlives a reconnect,
      // so an answer sent again is noticed too.
      if (sequence <= r.lastSequence) {
        ++r.outOfOrder;
        if (r.problem.empty()) {
          r.problem = "answer " + std::to_string(sequence) + " after " + std::to_string(r.lastSequence);
        }
        return;
      }
      r.lastSequence = sequence;
      // CheckDelivery needs the full list for readers only. Marks have eight digits, so 32 bits
      // are enough.
      if (role_ == ClientRole::Reader) r.sequences.push_back(static_cast<uint32_t>(sequence));
    });
  }

  // A reconnector pings, then leaves a little later.
  void Greeted(Connection& conn) {
    auto self = shared_from_this();
    auto held = conn_;
    // A WebSocket stream allows one write at a time, and a close writes too. The flag lets the
    // timer below see whether the ping is still going out.
    conn.writing = true;
    conn.ws.text(true);
    conn.ws.async_write(asio::buffer(kPing, 4), [held](error_code, size_t) { held->writing = false; });
    // Between 300 and 1999 ms.
    const auto stay = std::chrono::milliseconds(300 + impl_.random() % 1700);
    After(stay, [this, held] {
      if (held != conn_) return;
      if (!held->writing && impl_.random() % 2 == 0) {
        held->ws.async_close(websocket::close_code::normal,
                             [self = shared_from_this(), held](error_code ec) { self->End(held, ec); });
      } else {
        error_code ignored;
        // The pending read then fails, and its handler calls End, which plans the reconnect.
        beast::get_lowest_layer(held->ws).socket().close(ignored);  // gone without a word
      }
    });
  }

  void End(const std::shared_ptr<Connection>& conn, error_code ec) {
    // The read and the close can both report the same end. The first clears `conn_`, so the second
    // returns here and the end is counted once.
    if (conn != conn_) return;
    conn_.reset();
    if (stopped_) return;
    Update([](ClientReport& r) { ++r.ends; });
    if (role_ == ClientRole::Reader) Problem("connection ended: " + ec.message());
    const auto pause = std::chrono::milliseconds(role_ == ClientRole::Reconnector ? 100 : 1000);
    After(pause, [this] {
      if (!conn_) Connect();
    });
  }

  template <typename F>
  void After(std::chrono::milliseconds delay, F f) {
    // A client has one timer, and setting it cancels the wait before. When a connection ends
    // early, the reconnect planned by End therefore replaces the leave planned by Greeted.
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), f](error_code ec) {
      if (!ec && !self->stopped_) f();
    });
  }

  // Static, because the bytes must last until the asynchronous write is done.
  static constexpr char kPing[] = "ping";
  WsClients::Impl& impl_;
  const size_t index_;
  const ClientRole role_;
  const double stallSeconds_;
  asio::steady_timer timer_;
  std::shared_ptr<Connection> conn_;
  bool stopped_ = false;
  bool everGreeted_ = false;
  uint64_t stallAfter_ = 100;
};

WsClients::WsClients(int port, int readers, int stallers, int reconnectors, double runSeconds)
    : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->runSeconds = runSeconds;
  // From short stalls that end before the service gives up on the client to
  // one longer than the send queue holds.
  const double kStallShares[] = {0.05, 0.15, 0.4, 0.9};
  // A client and its report are added together, because the client finds its report by its index.
  // Readers come first, so theirs are the lowest indexes.
  auto add = [&](ClientRole role, int count) {
    for (int i = 0; i < count; ++i) {
      // The four shares repeat, with at least 3 s each: a run of 600 s stalls for 30, 90, 240 and
      // 540 s, one of 10 s for 3, 3, 4 and 9 s.
      const double stall = std::max(3.0, runSeconds * kStallShares[i % 4]);
      impl_->clients.push_back(std::make_shared<Client>(*impl_, impl_->clients.size(), role, stall));
      ClientReport report;
      report.role = role;
      impl_->reports.push_back(report);
    }
  };
  add(ClientRole::Reader, readers);
  add(ClientRole::Staller, stallers);
  add(ClientRole::Reconnector, reconnectors);
}

WsClients::~WsClients() { Stop(); }

void WsClients::Start() {
  // Only queued here; each Connect runs on the I/O thread, the one thread that touches a client's
  // state.
  for (auto& client : impl_->clients) asio::post(impl_->ioc, [client] { client->Connect(); });
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

int WsClients::Connected() const { return impl_->greeted.load(); }

void WsClients::Stop() {
  // Not started, or already stopped: a second call, such as the destructor's, does nothing.
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopped = true;
  }
  // The reports are frozen first, then each client closes on its own thread. With the guard
  // released, run() returns once the last handlers are done, and the join waits for that.
  for (auto& client : impl_->clients) asio::post(impl_->ioc, [client] { client->Stop(); });
  impl_->work.reset();
  impl_->thread.join();
}

// Returns copies in the order of the clients. The long lists of numbers come along only on
// request, for the final check.
std::vector<ClientReport> WsClients::Reports(bool withSequences) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (withSequences) return impl_->reports;
  std::vector<ClientReport> copies;
  for (const ClientReport& report : impl_->reports) {
    ClientReport copy = report;
    copy.sequences.clear();
    copies.push_back(std::move(copy));
  }
  return copies;
}

// ---- /proc ---------------------------------------------------------------------

ProcessFigures ReadProcessFigures(int pid) {
  // Nothing is thrown for a process that is gone: the files do not open, and figures that can't be
  // read keep their initial values.
  ProcessFigures figures;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  long fds = 0;
  for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  // A listing that broke off gives no count, rather than one that is too low.
  if (!ec) figures.fds = fds;
  std::ifstream statFile(dir / "stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The name stands in brackets and may itself hold spaces or brackets, so the fields are counted
  // from the last closing one.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    // The kernel counts in clock ticks: 1500 user and 500 system ticks at 100 per second make 20
    // s.
    figures.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return figures;
}

// Looks for a process with this name whose parent is the caller, so another service on the same
// machine is not picked up. Returns -1 when there is none.
int FindChild(const std::string& name) {
  const pid_t self = getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    // The process may have ended since the folder was listed; its empty text is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == self && stat.substr(open + 1, close - open - 1) == name) return std::stoi(entry);
  }
  return -1;
}

}  // namespace soak

// What a peer can make the server hold: WebSocket input waiting for a busy
// handler, large events shared by clients that read at different speeds, and
// the number of connections served at once.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/web/resident_memory.h"
#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// ThreadSanitizer's shadow memory grows with every byte the test touches.
#ifdef __SANITIZE_THREAD__
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif

// A WebSocket route whose handler blocks on its first message until released.
class WebSocketFloodTest : public ::testing::Test {
 protected:
  struct Seen {
    std::uint32_t index;
    std::size_t size;
  };

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitForMessages(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return seen_.size() >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Seen> seen_;
  RunningApp server_{[this](WebApp& app) {
    WebSocketHandlers handlers;
    handlers.onMessage = [this](const WebSocketPtr&, const std::string& data, bool) {
      std::unique_lock<std::mutex> lock(mutex_);
      std::uint32_t index = 0;
      if (data.size() >= sizeof index) std::memcpy(&index, data.data(), sizeof index);
      seen_.push_back({index, data.size()});
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
    app.WebSocket("/ws", handlers);
  }};
};

// A client sends 1 MiB frames as fast as it can while the handler is busy:
// it stalls on its own socket, the server holds a few MiB at the most, and
// every message arrives in order once the handler is free again.
TEST_F(WebSocketFloodTest, FloodingClientStallsOnItsOwnSocket) {
  // Four times what the socket buffers took before the client stalled here.
  constexpr std::uint32_t kFrames = 16;
  WsClient client(server_.Port(), "/ws");
  std::string frame(kMiB, 'f');
  std::atomic<std::uint32_t> sent{0};
  std::string floodError;
  const std::size_t before = ResidentBytes();
  std::thread flood([&] {
    try {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        std::memcpy(frame.data(), &i, sizeof i);
        client.Send(frame, true);
        sent = i + 1;
      }
    } catch (const std::exception& e) {
      floodError = e.what();
    }
  });
  ASSERT_TRUE(WaitForMessages(1));
  // The client has stalled once it makes no progress for a while.
  std::uint32_t last = 0;
  auto progress = std::chrono::steady_clock::now();
  const auto giveUp = progress + 30s;
  while (sent < kFrames && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    if (sent != last) {
      last = sent;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > 500ms) {
      break;
    }
  }
  const std::size_t during = ResidentBytes();
  EXPECT_LT(sent.load(), kFrames) << "the server kept reading while its handler was busy";
  if (before != 0 && during > before) {
    // At most about 2 MiB of a connection's input waits; the rest is noise.
    EXPECT_LT(during - before, 16 * kMiB);
  }
  Release();
  flood.join();
  EXPECT_EQ(floodError, "");
  ASSERT_TRUE(WaitForMessages(kFrames));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(seen_.size(), kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(seen_[i].index, i);
    EXPECT_EQ(seen_[i].size, kMiB);
  }
}

// An image event as the hub makes it: the body's Base64 inside its JSON.
std::shared_ptr<const std::string> ImageEvent(std::size_t imageBytes, std::size_t seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string head = R"({"body_b64":")";
  const std::string tail = R"(","body_bytes":)" + std::to_string(imageBytes) +
                           R"(,"body_encoding":"base64","code":200,"content_type":"image/jpeg","error":"",)"
                           R"("ok":true,"path":"/ctrl/thumb?n=)" + std::to_string(seed) +
                           R"(","type":"serial_raw_response"})";
  const std::size_t encoded = (imageBytes + 2) / 3 * 4;
  // Built in place: a grown copy would leave its old buffer in the heap.
  std::string text;
  text.reserve(head.size() + encoded + tail.size());
  text = head;
  text.resize(head.size() + encoded);
  for (std::size_t i = head.size(); i < text.size(); ++i) text[i] = kAlphabet[(i ^ (i >> 9) ^ seed) & 63];
  text += tail;
  return std::make_shared<const std::string>(std::move(text));
}

// Two large image events back to back, then small ones, shared by three
// clients: one that reads fast and one that reads at 8 MB/s get each whole,
// one that never reads is closed with 1008 only once its backlog passes the
// bound, and the server holds each event once, not once per client. A client
// with nothing queued still takes a message beyond the bound.
TEST(WebSocketLargeEvents, TwoInARowReachEveryReadingClientAndOneThatDoesNotReadIsClosed) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketPtr> opened;
  std::vector<std::pair<WebSocketPtr, std::uint16_t>> closed;
  RunningApp server([&](WebApp& app) {
    Timeouts limits;
    limits.webSocketWrite = 300ms;  // the stalled write to the one that never reads
    app.SetTimeouts(limits);
    WebSocketHandlers handlers;
    handlers.onOpen = [&](const WebSocketPtr& conn) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(conn);
      changed.notify_all();
    };
    handlers.onClose = [&](const WebSocketPtr& conn, const std::string&, std::uint16_t code) {
      std::lock_guard<std::mutex> lock(mutex);
      closed.emplace_back(conn, code);
      changed.notify_all();
    };
    app.WebSocket("/ws", handlers);
  });
  auto waitUntil = [&](const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 60s, condition);
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.Port(), "/ws"));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == i + 1; }));
  }
  clients[0]->Stream().read_message_max(0);
  clients[1]->Stream().read_message_max(0);
  // Small receive buffers, so that the kernel does not read in place of the
  // slow client or of the one that never reads.
  beast::get_lowest_layer(clients[1]->Stream()).socket().set_option(asio::socket_base::receive_buffer_size(256 * 1024));
  beast::get_lowest_layer(clients[2]->Stream()).socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));

  const std::size_t before = ResidentBytes();
  std::vector<std::shared_ptr<const std::string>> events = {ImageEvent(13 * kMiB, 1), ImageEvent(13 * kMiB, 2)};
  const std::size_t eventBytes = events[0]->size() + events[1]->size();
  for (int i = 0; i < 100; ++i) {
    events.push_back(std::make_shared<const std::string>(
        R"({"body":"{\"code\":0}","code":200,"content_type":"application/json","error":"","ok":true,)"
        R"("path":"/ctrl/get?k=iso&n=)" + std::to_string(i) + R"(","type":"serial_raw_response"})"));
  }

  // Checks each message piece by piece against the shared text, reading at
  // most `bytesPerSecond` (0: as fast as it can).
  auto read = [](WsClient& client, const std::vector<std::shared_ptr<const std::string>>& expected,
                 double bytesPerSecond) -> std::string {
    std::vector<char> piece(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (const auto& message : expected) {
      std::size_t at = 0;
      for (bool last = false; !last;) {
        const auto part = client.ReceivePart(asio::buffer(piece));
        if (part.error) return part.error.message();
        if (part.size > message->size() - at || std::memcmp(piece.data(), message->data() + at, part.size) != 0) {
          return "bytes differ at " + std::to_string(at);
        }
        at += part.size;
        total += part.size;
        last = part.last;
        if (bytesPerSecond > 0) {
          std::this_thread::sleep_until(start + std::chrono::duration<double>(total / bytesPerSecond));
        }
      }
      if (at != message->size()) return "short message: " + std::to_string(at);
    }
    return "";
  };

  std::atomic<std::size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::string readerErrors[2];
  std::thread readers[] = {std::thread([&] { readerErrors[0] = read(*clients[0], events, 0); }),
                           std::thread([&] { readerErrors[1] = read(*clients[1], events, 8e6); })};
  for (const auto& event : events) {
    for (const auto& conn : opened) conn->SendShared(event, false);
  }
  for (auto& reader : readers) reader.join();
  sampling = false;
  sampler.join();
  EXPECT_EQ(readerErrors[0], "") << "fast reader";
  EXPECT_EQ(readerErrors[1], "") << "reader at 8 MB/s";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(closed.empty()) << "closed with two events queued";
  }
  if (before != 0 && !kShadowMemory) {
    // The events themselves, and room for buffers and the allocator.
    EXPECT_LT(peak - before, eventBytes + 16 * kMiB);
  }

  // The one that never reads: the second event again and again, until what
  // waits behind the first passes the bound.
  for (std::size_t queued = events[1]->size(); queued <= kWsSendQueueBytes; queued += events[1]->size()) {
    opened[2]->SendShared(events[1], false);
  }
  const std::shared_ptr<const std::string> beyond =
      std::make_shared<const std::string>(kWsSendQueueBytes + 1, 'q');
  opened[0]->SendShared(beyond, true);
  EXPECT_EQ(read(*clients[0], {beyond}, 0), "") << "a message beyond the bound";
  ASSERT_TRUE(waitUntil([&] { return !closed.empty(); }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(closed.size(), 1u) << "a reading client was closed";
  EXPECT_EQ(closed[0].first, opened[2]);
  EXPECT_EQ(closed[0].second, 1008);
}

TEST(WebConnectionLimit, ConnectionsBeyondTheLimitWaitInTheBacklog) {
  EXPECT_THROW(WebApp().SetMaxConnections(0), std::invalid_argument);
  RunningApp server([](WebApp& app) {
    app.SetMaxConnections(2);
    app.Route("/get", [](const Request&, Response& res) { res.body = "get"; });
    app.WebSocket("/ws", WebSocketHandlers{});
  });
  EXPECT_EQ(server.App().ConnectionLimit(), 2u);
  // A WebSocket connection keeps the slot of the request that upgraded it.
  auto ws = std::make_unique<WsClient>(server.Port(), "/ws");
  HttpClient http(server.Port());
  EXPECT_EQ(http.Get("/get").body(), "get");

  HttpClient waiting(server.Port());  // connected, in the backlog
  waiting.WriteRaw("GET /get HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.Available(), 0u);
  EXPECT_EQ(http.Get("/get").body(), "get");  // the served ones go on

  ws->Close(1000, "");
  ws.reset();
  EXPECT_EQ(waiting.Read().body(), "get");
}

}  // namespace
}  // namespace web::test

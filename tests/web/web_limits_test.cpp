// What a peer can make the server hold: WebSocket input waiting for a busy
// handler, events larger than a send queue, and the number of connections
// served at once.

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

// Events larger than a send queue's bound, shared by three clients: the two
// that read get each one whole, the one that never reads is closed with 1008
// once the second event waits behind the first, and the server holds each
// event once, not once per client.
TEST(WebSocketLargeEvents, ReachEveryReadingClientAndCloseOneThatDoesNotRead) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WebSocketPtr> opened;
  std::vector<std::pair<WebSocketPtr, std::uint16_t>> closed;
  int acks = 0;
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
    handlers.onMessage = [&](const WebSocketPtr&, const std::string&, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      ++acks;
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
  // The one that never reads: a small receive buffer, so that the kernel
  // does not take in an event whole in its place.
  beast::get_lowest_layer(clients[2]->Stream()).socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));

  const std::size_t before = ResidentBytes();
  const std::size_t sizes[] = {13 * kMiB, 40 * kMiB};
  std::vector<std::shared_ptr<const std::string>> events;
  for (std::size_t size : sizes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = kAlphabet[(i ^ (i >> 9) ^ size) & 63];
    events.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  std::size_t eventBytes = 0;
  for (const auto& event : events) eventBytes += event->size();

  // A reader checks each event piece by piece against the shared text, then
  // answers, so that the next event is sent once its write has ended.
  std::string readerErrors[2];
  auto read = [&](std::size_t index) {
    WsClient& client = *clients[index];
    std::vector<char> piece(256 * 1024);
    for (const auto& event : events) {
      std::size_t at = 0;
      for (bool last = false; !last;) {
        const auto part = client.ReceivePart(asio::buffer(piece));
        if (part.error) return void(readerErrors[index] = part.error.message());
        if (part.size > event->size() - at || std::memcmp(piece.data(), event->data() + at, part.size) != 0) {
          return void(readerErrors[index] = "bytes differ at " + std::to_string(at));
        }
        at += part.size;
        last = part.last;
      }
      if (at != event->size()) return void(readerErrors[index] = "short event: " + std::to_string(at));
      client.Send("got");
    }
  };

  std::atomic<std::size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread readers[] = {std::thread(read, 0), std::thread(read, 1)};
  int sent = 0;
  for (const auto& event : events) {
    for (const auto& conn : opened) conn->SendShared(event, false);
    sent += 2;
    if (!waitUntil([&] { return acks == sent || closed.size() > 1; })) break;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(readerErrors[0], "");
  EXPECT_EQ(readerErrors[1], "");
  const bool someClosed = waitUntil([&] { return !closed.empty(); });
  sampling = false;
  sampler.join();
  ASSERT_TRUE(someClosed);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(closed.size(), 1u) << "a reading client was closed";
    EXPECT_EQ(closed[0].first, opened[2]);
    EXPECT_EQ(closed[0].second, 1008);
  }
  if (before != 0 && !kShadowMemory) {
    // The events themselves, and room for buffers and the allocator.
    EXPECT_LT(peak - before, eventBytes + 16 * kMiB);
  }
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

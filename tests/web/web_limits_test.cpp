// What a peer can make the server hold: WebSocket input waiting for a busy
// handler, and the number of connections served at once.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/web/resident_memory.h"
#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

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

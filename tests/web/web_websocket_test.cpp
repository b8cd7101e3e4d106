// WebSocket side of the web layer, with a Beast client over loopback.

#include <atomic>
#include <mutex>
#include <set>

#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

// Records what the handlers saw; echoes messages and obeys a few commands.
struct Recorder {
  // Filled by onClose alone, one entry for each time it runs, so that a test can tell a repeated
  // close from a single one.
  struct Closed {
    std::string reason;
    uint16_t code;
  };

  // Guards the fields below: the handlers fill them on a server thread while the test body reads
  // them.
  std::mutex mutex;
  int opens = 0;
  std::vector<Closed> closes;
  std::vector<std::pair<std::string, bool>> messages;
  std::set<std::thread::id> threads;
  WebSocketPtr last;

  // The handlers capture this, so the recorder has to outlive the server they are registered with.
  WebSocketHandlers Handlers() {
    WebSocketHandlers h;
    h.onOpen = [this](const WebSocketPtr& conn) {
      std::lock_guard<std::mutex> lock(mutex);
      ++opens;
      last = conn;
      threads.insert(std::this_thread::get_id());
      // Sent after the fields are set, so a client that has read this greeting can rely on opens
      // and last.
      conn->SendText("connected");
    };
    h.onMessage = [this](const WebSocketPtr& conn, const std::string& data, bool binary) {
      {
        // The lock covers the recording alone. A message is recorded before it is obeyed, so
        // "close me" and "throw" count in messages too.
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(data, binary);
        threads.insert(std::this_thread::get_id());
      }
      if (data == "close me") return conn->Close(4001, "done");
      if (data == "throw") throw std::runtime_error("handler fault");
      binary ? conn->SendBinary("echo:" + data) : conn->SendText("echo:" + data);
    };
    h.onClose = [this](const WebSocketPtr& conn, const std::string& reason, uint16_t code) {
      conn->SendText("after close");  // the peer is gone: must be a no-op
      std::lock_guard<std::mutex> lock(mutex);
      closes.push_back({reason, code});
      threads.insert(std::this_thread::get_id());
    };
    return h;
  }

  WebSocketPtr Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  // Takes the lock itself, so it must not be called with mutex held; the tests wait on it first
  // and lock afterwards to read the details.
  size_t CloseCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes.size();
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  explicit WebSocketTest(const Timeouts& limits = {}) : limits_(limits) {}

  // limits_ and recorder_ have to stay ahead of server_: its setup callback uses both, and
  // destruction in reverse order takes the server down before the recorder its handlers write to.
  Timeouts limits_;
  Recorder recorder_;
  RunningApp server_{[this](WebApp& app) {
    app.SetTimeouts(limits_);
    app.SetServerName("WS server");
    app.WebSocket("/ws", recorder_.Handlers());
    app.Route("/http", [this](const Request&, Response& res) {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      recorder_.threads.insert(std::this_thread::get_id());
      res.body = "http";
    });
  }};

  // Consumes the greeting, so that on return onOpen has set last, and the next Receive() yields
  // the reply to the test's own message.
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(server_.Port(), "/ws");
    EXPECT_EQ(client->Receive().data, "connected");
    return client;
  }
};

TEST_F(WebSocketTest, TextAndBinaryMessagesReachTheHandlers) {
  auto client = Connect();
  EXPECT_EQ(client->UpgradeResponse()[http::field::server], "WS server");
  client->Send("hello");
  auto reply = client->Receive();
  EXPECT_EQ(reply.data, "echo:hello");
  EXPECT_FALSE(reply.binary);
  const std::string binary("\x00\x01\xff", 3);
  client->Send(binary, true);
  reply = client->Receive();
  EXPECT_EQ(reply.data, "echo:" + binary);
  EXPECT_TRUE(reply.binary);
  // A throwing handler does not end the connection.
  client->Send("throw");
  client->Send("still there");
  EXPECT_EQ(client->Receive().data, "echo:still there");

  client->Close(4000, "bye");
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.opens, 1);
  EXPECT_EQ(recorder_.closes[0].code, 4000);
  EXPECT_EQ(recorder_.closes[0].reason, "bye");
  ASSERT_EQ(recorder_.messages.size(), 4u);
  EXPECT_EQ(recorder_.messages[1], std::make_pair(binary, true));
}

TEST_F(WebSocketTest, ServerInitiatedCloseCarriesCodeAndReason) {
  auto client = Connect();
  client->Send("close me");
  const auto end = client->Receive();
  EXPECT_EQ(end.error, websocket::error::closed);
  EXPECT_EQ(client->CloseReason().code, 4001);
  EXPECT_EQ(std::string(client->CloseReason().reason.c_str()), "done");
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.closes[0].code, 4001);
  EXPECT_EQ(recorder_.closes[0].reason, "done");
}

TEST_F(WebSocketTest, DroppedConnectionClosesWith1006Once) {
  {
    auto client = Connect();
    beast::get_lowest_layer(client->Stream()).close();
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].code, 1006);
}

TEST_F(WebSocketTest, OversizedMessageClosesWith1009) {
  auto client = Connect();
  client->Send(std::string(1024 * 1024 + 1, 'x'));
  const auto end = client->Receive();
  EXPECT_EQ(end.error, websocket::error::closed);
  EXPECT_EQ(client->CloseReason().code, 1009);
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.closes[0].code, 1009);
  EXPECT_TRUE(recorder_.messages.empty());
}

TEST_F(WebSocketTest, SendsFromOtherThreadsArriveInOrder) {
  auto client = Connect();
  const WebSocketPtr conn = recorder_.Last();
  ASSERT_NE(conn, nullptr);
  // The length of 7 takes in the control byte after the six letters, which has to arrive
  // unaltered.
  const auto shared = std::make_shared<const std::string>("shared\x01", 7);
  std::thread sender([conn, shared] {
    for (int i = 0; i < 200; ++i) {
      // Picks 49, 99, 149 and 199 for the shared payload; of these 99 and 199 go out as binary, 49
      // and 149 as text. The reading loop below repeats the same tests to know what to expect.
      if (i % 50 == 49) {
        conn->SendShared(shared, i % 100 == 99);
      } else {
        conn->SendText(std::to_string(i));
      }
    }
  });
  // All 200 messages are handed over before the test reads the first, so they have to wait in
  // order.
  sender.join();
  for (int i = 0; i < 200; ++i) {
    const auto message = client->Receive();
    ASSERT_FALSE(message.error) << message.error.message();
    if (i % 50 == 49) {
      ASSERT_EQ(message.data, *shared);
      ASSERT_EQ(message.binary, i % 100 == 99);
    } else {
      ASSERT_EQ(message.data, std::to_string(i));
      ASSERT_FALSE(message.binary);
    }
  }
  // The shared payload is the caller's still, unchanged by the sends.
  EXPECT_EQ(*shared, std::string("shared\x01", 7));
}

// Every member of a handle stays usable for as long as it is held: after the
// peer has gone, from several threads at once, and after the server stopped.
TEST_F(WebSocketTest, HandleOutlivesItsConnectionAndTheServer) {
  auto client = Connect();
  const WebSocketPtr conn = recorder_.Last();
  ASSERT_NE(conn, nullptr);
  const std::string remote = conn->RemoteAddress();
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  const auto payload = std::make_shared<const std::string>(1000, 'p');
  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      while (go.load()) {
        t == 0 ? conn->SendText("x") : conn->SendShared(payload, t == 2);
        EXPECT_EQ(conn->RemoteAddress(), remote);
      }
    });
  }
  beast::get_lowest_layer(client->Stream()).close();  // the peer goes while sends run
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  server_.Stop();
  go = false;
  for (auto& sender : senders) sender.join();
  conn->SendText("late");
  conn->SendShared(payload, false);
  conn->Close(1000, "late");
  EXPECT_EQ(conn->RemoteAddress(), remote);
}

// One payload shared by many clients, which the server spreads over its
// WebSocket I/O threads: every client gets every message, in order, and the
// handles stay usable after the server is gone.
TEST(WebSocketBroadcast, SharedPayloadsReachEveryClientInOrder) {
  constexpr int kClients = 12;
  constexpr int kMessages = 100;
  std::mutex mutex;
  std::vector<WebSocketPtr> handles;
  auto server = std::make_unique<RunningApp>([&](WebApp& app) {
    WebSocketHandlers handlers;
    handlers.onOpen = [&](const WebSocketPtr& conn) {
      std::lock_guard<std::mutex> lock(mutex);
      handles.push_back(conn);
    };
    app.WebSocket("/ws", handlers);
  });
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WsClient>(server->Port(), "/ws"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return handles.size() == kClients;
      },
      kWait));
  std::thread broadcaster([&] {
    std::lock_guard<std::mutex> lock(mutex);  // as a hub would copy its set
    for (int m = 0; m < kMessages; ++m) {
      const auto payload = std::make_shared<const std::string>("event " + std::to_string(m));
      for (const auto& handle : handles) handle->SendShared(payload, false);
    }
  });
  broadcaster.join();
  for (auto& client : clients) {
    for (int m = 0; m < kMessages; ++m) {
      const auto message = client->Receive();
      ASSERT_FALSE(message.error) << message.error.message();
      ASSERT_EQ(message.data, "event " + std::to_string(m));
    }
  }
  clients.clear();
  server.reset();
  for (const auto& handle : handles) {
    handle->SendShared(std::make_shared<const std::string>("late"), true);
    handle->Close(1000, "late");
    EXPECT_FALSE(handle->RemoteAddress().empty());
  }
}

// A short limit for a stalled write, so that the wait for it is short.
class WebSocketShortWriteLimitTest : public WebSocketTest {
 protected:
  WebSocketShortWriteLimitTest() : WebSocketTest(ShortWriteLimit()) {}
  // Static because it is called for the base class argument, before the base and its members
  // exist.
  static Timeouts ShortWriteLimit() {
    Timeouts limits;
    limits.webSocketWrite = 300ms;
    return limits;
  }
};

TEST_F(WebSocketShortWriteLimitTest, ClientThatDoesNotReadIsClosedWith1008) {
  auto client = Connect();
  const WebSocketPtr conn = recorder_.Last();
  ASSERT_NE(conn, nullptr);
  const std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 3000 && recorder_.CloseCount() == 0; ++i) conn->SendText(chunk);
  // Once the queue has overflowed every send is a no-op; the close follows
  // when the stalled write gives up.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, 30s));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.closes[0].code, 1008);
}

TEST_F(WebSocketTest, UpgradeOnlyOnTheRegisteredPath) {
  HttpClient client(server_.Port());
  // A complete upgrade request sent by the plain HTTP client, so the path alone is the reason for
  // the refusal, which can be read as an ordinary response.
  const auto res = client.Send(http::verb::get, "/other",
                               "", {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(res.result_int(), 404);
  // A plain request on the WebSocket path is not an upgrade either.
  EXPECT_EQ(client.Get("/ws").result_int(), 404);
  EXPECT_THROW(WsClient(server_.Port(), "/elsewhere"), std::runtime_error);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.opens, 0);
}

TEST_F(WebSocketTest, HttpAndWebSocketHandlersShareOneThread) {
  auto client = Connect();
  client->Send("one");
  EXPECT_EQ(client->Receive().data, "echo:one");
  HttpClient http(server_.Port());
  EXPECT_EQ(http.Get("/http").body(), "http");
  client->Close(1000, "");
  ASSERT_TRUE(WaitUntil([&] { return recorder_.CloseCount() == 1; }, kWait));
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.threads.size(), 1u);
  EXPECT_EQ(recorder_.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(WebSocketTest, StopClosesOpenConnections) {
  auto client = Connect();
  server_.Stop();
  const auto end = client->Receive();
  EXPECT_TRUE(end.error);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  // Read without waiting: Stop() is expected to have run the close handlers by the time it
  // returns.
  ASSERT_EQ(recorder_.closes.size(), 1u);
  EXPECT_EQ(recorder_.closes[0].code, 1001);
}

}  // namespace
}  // namespace web::test

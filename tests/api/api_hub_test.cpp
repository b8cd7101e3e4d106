// The WebSocket hub through the real web layer and a real WebSocket client:
// greeting, ping and pong, relay, broadcast, slow clients, and the camera
// answer event.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "tests/api/api_test_support.h"

namespace {

using namespace api_test;

// Checks the texts that the hub sends and the way it spreads them. The first two tests call the
// Base64 encoder and the event builder directly, while the others use real WebSocket clients on a
// running service. Connect consumes the greeting, so the next frame a client reads belongs to the
// test. Silence is shown by a marker broadcast: whatever arrives before the marker is an event,
// and markers left over for other clients have to be skipped later.
TEST(Base64, EncodesAsRfc4648) {
  // The inputs cover the three possible remainders of a length divided by three. The bytes FB FF
  // give the six-bit values 62, 63 and 60, hence "+/8=". Where the input holds a zero byte, the
  // explicit length keeps the string from ending there.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(Base64Encode(input), expected) << expected;
}

TEST(SerialResponseEvent, CarriesTheAnswerAsTheKindOfItsBody) {
  // Hides the request Row of the support header inside this test.
  struct Row {
    CameraControl::SerialResponse response;
    std::string event;
  };
  // A content type that starts with "image/", in either case, selects Base64 and a byte count;
  // anything else is sent as text. So "abc" becomes "YWJj" with 3 bytes for "IMAGE/PNG", but stays
  // "abc" for "image". Some literals are split before a "b" because a hex escape takes in all hex
  // digits that follow: "\xfeb" would be read as one escape.
  const std::vector<Row> rows = {
      {{200, "/ctrl/get?k=iso", "application/json", R"({"v":"800"})", true, ""},
       R"({"body":"{\"v\":\"800\"}","code":200,"content_type":"application/json","error":"",)"
       R"("ok":true,"path":"/ctrl/get?k=iso","type":"serial_raw_response"})"},
      {{200, "/app_data/a.jpg", "image/jpeg", "", true, ""},
       R"({"body_b64":"","body_bytes":0,"body_encoding":"base64","code":200,)"
       R"("content_type":"image/jpeg","error":"","ok":true,"path":"/app_data/a.jpg",)"
       R"("type":"serial_raw_response"})"},
      {{200, "/x", "IMAGE/PNG", "abc", true, ""},
       R"({"body_b64":"YWJj","body_bytes":3,"body_encoding":"base64","code":200,)"
       R"("content_type":"IMAGE/PNG","error":"","ok":true,"path":"/x","type":"serial_raw_response"})"},
      // Five characters: not an image.
      {{200, "/x", "image", "abc", true, ""},
       R"({"body":"abc","code":200,"content_type":"image","error":"","ok":true,"path":"/x",)"
       R"("type":"serial_raw_response"})"},
      {{404, "", "text/html", "", false, "Not Found"},
       R"({"body":"","code":404,"content_type":"text/html","error":"Not Found","ok":false,)"
       R"("path":"","type":"serial_raw_response"})"},
      // Bytes that are not UTF-8 still make an event: each becomes U+FFFD.
      {{200, "/p\xff", "text/plain", "a\xff\xfe" "b", true, "e\xc3"},
       "{\"body\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\",\"code\":200,\"content_type\":\"text/plain\","
       "\"error\":\"e\xef\xbf\xbd\",\"ok\":true,\"path\":\"/p\xef\xbf\xbd\","
       "\"type\":\"serial_raw_response\"}"},
      {{-1, "/\xc3\xa9", "text/plain", "\xe2\x82\xac\n\"", false, ""},
       "{\"body\":\"\xe2\x82\xac\\n\\\"\",\"code\":-1,\"content_type\":\"text/plain\","
       "\"error\":\"\",\"ok\":false,\"path\":\"/\xc3\xa9\",\"type\":\"serial_raw_response\"}"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WebSocketHub::SerialResponseEvent(row.response), row.event);
  }
}

// With default options the camera link is not started, so the frames seen here come from the
// clients and from direct calls to the hub.
class HubTest : public ::testing::Test {
 protected:
  TestLog log_;
  ApiService service_;
};

TEST_F(HubTest, GreetsEachClientFirstAndBroadcastsToAll) {
  auto a = service_.Connect();
  auto b = service_.Connect();
  ASSERT_TRUE(service_.WaitForClients(2));
  service_.Hub().Broadcast(R"({"what":"x"})");
  EXPECT_EQ(ApiService::NextText(*a), R"({"what":"x"})");
  EXPECT_EQ(ApiService::NextText(*b), R"({"what":"x"})");

  // A client that connects while events flow sees its greeting first.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // Fewer events in all than a send queue holds (1024), so that no client
    // is closed for falling behind, however slowly the late ones connect.
    for (int sent = 0; sent < 800 && !stop; ++sent) {
      service_.Hub().Broadcast("event");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 5; ++i) {
    WsClient late(service_.Port(), "/ws");
    EXPECT_EQ(ApiService::NextText(late), WebSocketHub::kConnectedEvent);
  }
  stop = true;
  flood.join();

  a.reset();
  b.reset();
  EXPECT_TRUE(service_.WaitForClients(0));
  service_.Hub().Broadcast("to nobody");  // no client: goes nowhere
  service_.Hub().PublishSerialResponse({200, "/p", "text/plain", "b", true, ""});
}

TEST_F(HubTest, AnswersPingToTheSenderAloneAndRelaysEverythingElse) {
  auto a = service_.Connect();
  auto b = service_.Connect();
  auto c = service_.Connect();
  ASSERT_TRUE(service_.WaitForClients(3));

  // A ping counts whether it comes as a text or a binary frame; the pong is a text frame in both
  // cases.
  for (bool binary : {false, true}) {
    const auto before = std::chrono::system_clock::now();
    a->Send("ping", binary);
    const auto pong = a->Receive();
    const auto after = std::chrono::system_clock::now();
    EXPECT_FALSE(pong.binary);
    const auto event = nlohmann::json::parse(pong.data);
    ASSERT_TRUE(event["timestamp"].is_string()) << pong.data;
    EXPECT_EQ(event["type"], "pong");
    EXPECT_EQ(event.size(), 2u);
    const long long seconds = std::stoll(event["timestamp"].get<std::string>());
    const auto toSeconds = [](auto t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // The timestamp holds whole seconds, so both bounds are cut to seconds as well. With a start
    // at 100.9 and a pong stamped 100, a finer comparison would fail wrongly.
    EXPECT_GE(seconds, toSeconds(before));
    EXPECT_LE(seconds, toSeconds(after));
    EXPECT_EQ(service_.NextEventOrNone(*b), std::nullopt);
    EXPECT_EQ(service_.NextEventOrNone(*a), std::nullopt);
  }

  struct Row {
    std::string payload;
    bool binary;
  };
  // Near misses of "ping": other case, a trailing space, a longer or shorter text, and an empty
  // frame. They show that only the exact four characters are answered and the rest is relayed
  // unchanged, including the frame kind.
  const std::vector<Row> relayed = {{"PING", false},  {"ping ", false},
                                    {"hello", false}, {std::string("\x00\xffping", 6), true},
                                    {"", false},      {"pin", true}};
  for (const Row& row : relayed) {
    a->Send(row.payload, row.binary);
    for (WsClient* other : {b.get(), c.get()}) {
      // Both clients still have markers queued from earlier checks. For c this also covers the
      // ping phase: a stray pong would come up here in place of the first payload.
      const auto message = ApiService::ReceiveSkippingMarkers(*other);
      EXPECT_EQ(message.data, row.payload);
      EXPECT_EQ(message.binary, row.binary);
    }
    EXPECT_EQ(service_.NextEventOrNone(*a), std::nullopt) << "the sender gets nothing back";
  }
}

TEST_F(HubTest, ClosesEveryClientAtShutdown) {
  auto a = service_.Connect();
  auto b = service_.Connect();
  service_.Hub().CloseAllClients(1000, "Server shutting down");
  // The count must be zero as soon as the call returns, so the hub drops its clients itself and
  // does not wait for their connections to end.
  EXPECT_EQ(service_.Hub().ClientCount(), 0u);
  for (WsClient* client : {a.get(), b.get()}) {
    // The greeting was already read, so the next thing a client sees is the close, and its code
    // and reason can be read afterwards.
    const auto message = client->Receive();
    EXPECT_EQ(message.error, boost::beast::websocket::error::closed);
    EXPECT_EQ(client->CloseReason().code, 1000);
    EXPECT_EQ(client->CloseReason().reason, "Server shutting down");
  }
  // Their close handlers find them gone already.
  service_.Hub().Broadcast("after");
}

TEST_F(HubTest, LoneClientsFramesGoNowhere) {
  auto a = service_.Connect();
  // With no other client there is nobody to relay to, and the frame must not come back to its
  // sender.
  a->Send("hello");
  EXPECT_EQ(service_.NextEventOrNone(*a), std::nullopt);
}

// A client that stops reading while events flow: the broadcasts never wait for
// it, and the others get every event in order.
TEST_F(HubTest, SlowClientNeverHoldsUpTheOthers) {
  auto stalled = service_.Connect();
  auto a = service_.Connect();
  auto b = service_.Connect();
  ASSERT_TRUE(service_.WaitForClients(3));
  // More events than the web layer queues for one client and the kernel
  // buffers hold: the stalled client falls behind (and is closed, 1008).
  constexpr int kEvents = 2000;
  const std::string padding(8 * 1024, 'x');
  std::atomic<int> readA{0};
  std::atomic<int> readB{0};
  auto readAll = [&](WsClient* client, std::atomic<int>* count) {
    for (int i = 0; i < kEvents; ++i, ++*count) {
      const auto message = client->Receive();
      ASSERT_FALSE(message.error) << i << " " << message.error.message();
      ASSERT_EQ(message.data.substr(0, message.data.find(' ')), std::to_string(i));
    }
  };
  std::thread readerA(readAll, a.get(), &readA);
  std::thread readerB(readAll, b.get(), &readB);
  std::chrono::steady_clock::duration broadcastTime{};
  for (int i = 0; i < kEvents; ++i) {
    // The readers are paced to stay well inside their own queues.
    if (i % 200 == 0 &&
        !test_support::WaitUntil([&] { return readA >= i - 200 && readB >= i - 200; }, 10s)) {
      ADD_FAILURE() << "the readers stopped at event " << i;  // they end on their read time-out
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    service_.Hub().Broadcast(std::to_string(i) + " " + padding);
    broadcastTime += std::chrono::steady_clock::now() - start;
  }
  readerA.join();
  readerB.join();
  EXPECT_LT(broadcastTime, std::chrono::seconds(4));
}

}  // namespace

// Malformed input from the network: each bad connection gets a 4xx or a
// close, never a crash, while well-behaved clients on other connections keep
// getting correct answers.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

// Sends malformed, truncated, random and byte-by-byte input to a server on the loopback address
// and checks how each connection ends. RawClient puts request bytes on the wire unaltered and
// reads answers with Beast's parser, while WsFrame builds frames that are written beneath a
// WsClient's WebSocket layer. GoodClient runs on its own thread and shares an answer counter and a
// failure list with the test thread. Tests that use it wait for progress before the bad input,
// wait again afterwards, and then call Finish to collect the failures.
constexpr auto kRawTimeout = 5s;

// A bare TCP connection that writes bytes as given.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : stream_(ioc_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // Run returns an error_code, which converts to true on failure.
    if (Run([&](auto h) { stream_.async_connect(endpoint, h); })) throw std::runtime_error("connect failed");
    stream_.socket().set_option(tcp::no_delay(true));
  }

  // False when the peer has already gone; that counts as a close.
  bool Write(const std::string& bytes) {
    // The buffer only refers to the caller's string; that is enough because Run does not return
    // before the write has ended.
    return !Run([&](auto h) { asio::async_write(stream_, asio::buffer(bytes), h); });
  }
  // Ends only the sending direction: the server sees end of input, yet its answer can still be
  // read.
  void ShutdownSend() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void Close() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  // Three results are possible: timedOut set, a status with its body, or neither. The last covers
  // every other read error, so an answer that breaks off or cannot be parsed counts as a close
  // too.
  struct Outcome {
    bool timedOut = false;
    std::optional<int> status;  // nullopt: closed without a (whole) answer
    std::string body;
  };
  Outcome Read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // The read may take in more bytes than one answer needs. They stay in buffer_ for the next
    // Read, which is how a second pipelined answer is found.
    const error_code ec = Run([&](auto h) { http::async_read(stream_, buffer_, parser, h); });
    Outcome out;
    if (ec == beast::error::timeout) {
      out.timedOut = true;
    } else if (!ec) {
      out.status = parser.get().result_int();
      out.body = parser.get().body();
    }
    return out;
  }
  // True when the server ends the connection (EOF or reset) in time.
  bool ClosedByPeer() {
    char byte[256];
    for (;;) {
      // Bytes that still arrive are thrown away, and each pass starts a new time-out. Only the
      // socket is read, not buffer_, so take the expected answers with Read first.
      const error_code ec = Run([&](auto h) { stream_.async_read_some(asio::buffer(byte), h); });
      if (ec) return ec != beast::error::timeout;
    }
  }

 private:
  // Turns one asynchronous operation into a blocking call. `start` receives the completion handler
  // and must begin exactly one operation with it; the variadic part of the handler swallows extras
  // such as the byte count.
  template <typename Start>
  error_code Run(Start&& start) {
    error_code result = asio::error::would_block;
    // Set before the operation starts, so the deadline covers all the steps of a composed read or
    // write. When it passes, the operation ends with beast::error::timeout.
    stream_.expires_after(kRawTimeout);
    start([&result](error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped once it is out of work; without restart() the second
    // operation on this client would never be run.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Echo of the request, so that a mixed-up request shows in the answer.
std::string EchoOf(const Request& req) { return req.method + " " + req.target + " " + req.body; }

// A client on its own connections that checks every answer until stopped.
class GoodClient {
 public:
  explicit GoodClient(uint16_t port) : thread_([this, port] { Loop(port); }) {}
  // Joins the thread even when a failed ASSERT leaves the test early; destroying a joinable
  // std::thread would end the process.
  ~GoodClient() { Finish(); }

  // Stops the client; returns its failures.
  std::vector<std::string> Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  int Answers() const { return answers_.load(); }
  // Waits until the client has had `count` more answers than now.
  bool MakesProgress(int count) {
    const int from = answers_.load();
    return WaitUntil([&] { return answers_.load() >= from + count || Failed(); }, kWait) && !Failed();
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !failures_.empty();
  }

 private:
  void Loop(uint16_t port) {
    for (int round = 0; !stop_; ++round) {
      try {
        HttpClient client(port);  // a fresh connection now and then
        for (int i = 0; i < 20 && !stop_; ++i) {
          // Round and index make each target unique, so an answer meant for another request cannot
          // match. In round 2, i = 3 posts "body-3" and expects "POST /echo?c=2_3 body-3"; i = 4
          // is a GET and expects "GET /echo?c=2_4 " with a trailing blank, since its body is
          // empty.
          const std::string target = "/echo?c=" + std::to_string(round) + "_" + std::to_string(i);
          const std::string body = i % 3 == 0 ? "body-" + std::to_string(i) : "";
          const auto res = body.empty() ? client.Get(target) : client.Send(http::verb::post, target, body);
          const std::string expected = (body.empty() ? "GET " : "POST ") + target + " " + body;
          if (res.result_int() != 200 || res.body() != expected) {
            Fail("status " + std::to_string(res.result_int()) + " body '" + res.body() + "' for " + target);
          }
          // Counts wrong answers as well; MakesProgress checks for failures separately.
          ++answers_;
        }
      } catch (const std::exception& e) {
        // An exception abandons this connection; the next round opens a new one.
        Fail(e.what());
      }
    }
  }
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cap keeps the list short when the server fails every request until the client is
    // stopped.
    if (failures_.size() < 20) failures_.push_back(what);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  // Declared last because the thread starts in the constructor's initializer list and uses the
  // members above at once.
  std::thread thread_;
};

class WebRobustnessTest : public ::testing::Test {
 protected:
  std::atomic<int> smuggledServed_{0};
  RunningApp server_{[this](WebApp& app) {
    app.SetServerName("Robust");
    app.Route("/echo", [](const Request& req, Response& res) { res.body = EchoOf(req); }, MethodSet::Any);
    app.Route("/smuggled", [this](const Request& req, Response& res) {
      ++smuggledServed_;
      res.body = EchoOf(req);
    });
    app.CatchAll([](const Request& req, Response& res) { res.body = EchoOf(req); });
    WebSocketHandlers ws;
    ws.onMessage = [](const WebSocketPtr& conn, const std::string& data, bool binary) {
      binary ? conn->SendBinary("echo:" + data) : conn->SendText("echo:" + data);
    };
    app.WebSocket("/ws", ws);
  }};

  // Sends the bytes, then ends the sending side so that a request still
  // waiting for bytes ends at once; the answer must be a 4xx or a close.
  RawClient::Outcome SendBad(const std::string& bytes, const std::string& what) {
    RawClient raw(server_.Port());
    // The result is ignored: the server may refuse the request and close before it has taken all
    // the bytes. Read then decides the outcome.
    raw.Write(bytes);
    raw.ShutdownSend();
    RawClient::Outcome out = raw.Read();
    EXPECT_FALSE(out.timedOut) << what << ": neither an answer nor a close";
    if (out.status) {
      EXPECT_GE(*out.status, 400) << what;
      EXPECT_LT(*out.status, 500) << what;
      EXPECT_TRUE(raw.ClosedByPeer()) << what << ": kept open after an error";
    }
    return out;
  }
};

TEST_F(WebRobustnessTest, MalformedRequestsGetA4xxOrACloseWhileAnotherClientIsServed) {
  GoodClient good(server_.Port());
  ASSERT_TRUE(good.MakesProgress(5));
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // the answer when one arrives; 0 when only a close is due
  };
  std::string manyHeaders = "GET /echo HTTP/1.1\r\nHost: x\r\n";
  // The lines run from "X-H0: v" to "X-H9999: v", 9 to 12 bytes each with the line end, 118890
  // bytes together. Each line is tiny, so this tests the total, unlike the single 100 KiB line
  // below.
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  // The NUL case passes its length, 32, because a string built from the bare literal would stop at
  // the NUL. The chunk size 200000 is hexadecimal, 2 MiB. The body announced as 100 bytes has only
  // 5 when the sending side ends, so a close without a status is expected.
  const Case cases[] = {
      {"garbage", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 400},
      {"bad request line", "GET  /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad version", "GET /echo HTTP/x.y\r\nHost: x\r\n\r\n", 400},
      {"no version", "GET /echo\r\n\r\n", 400},
      {"header without colon", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"blank in header name", "GET /echo HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      {"NUL in header value", std::string("GET /echo HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 32), 400},
      {"length larger than the body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort", 0},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\nabc", 400},
      {"non-numeric length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\nabc", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"chunk size not hex", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk size overflow",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk larger than the limit", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\nabc", 413},
      {"chunk without its line end", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 400},
      {"header line of 100 KiB", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"10000 headers", manyHeaders, 431},
      {"upgrade without key", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = SendBad(c.bytes, c.name);
    if (c.status != 0) {
      ASSERT_TRUE(out.status.has_value()) << "closed without a status";
      EXPECT_EQ(*out.status, c.status);
    }
    if (c.status == 0) {
      EXPECT_FALSE(out.status.has_value());
    }
  }

  // A connection closed in the middle of a request, with and without a body.
  for (const std::string& part : {std::string("GET /echo HTTP/1.1\r\nHo"),
                                  std::string("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab")}) {
    // No answer is awaited. The first part stops inside a header name, the second after 2 of 10
    // body bytes; the checks after the loop show whether the server still works.
    RawClient raw(server_.Port());
    raw.Write(part);
    raw.Close();
  }

  EXPECT_TRUE(good.MakesProgress(20));
  const auto failures = good.Finish();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(good.Answers(), 0);
  HttpClient after(server_.Port());
  EXPECT_EQ(after.Get("/echo?after").body(), "GET /echo?after ");
}

TEST_F(WebRobustnessTest, RandomAndMutatedRequestsNeverGetA5xxOrHang) {
  GoodClient good(server_.Port());
  ASSERT_TRUE(good.MakesProgress(5));
  // A fixed seed repeats the same inputs with the same standard library, so the case number in a
  // failure message is enough to find the bytes again.
  std::mt19937 rng(2201);
  // Both bounds are inclusive, so a pick used as an index must stop at size() - 1, while an insert
  // position or a new length may equal size().
  auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const std::string valid = "POST /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  for (int i = 0; i < 120; ++i) {
    std::string bytes;
    // Even cases are pure noise; odd ones damage a valid request slightly, which gets them further
    // into the parser.
    if (i % 2 == 0) {
      bytes.resize(static_cast<size_t>(pick(1, 2000)));
      for (char& c : bytes) c = static_cast<char>(pick(0, 255));
    } else {
      bytes = valid;
      switch (pick(0, 3)) {
        case 0:
          // Can cut to nothing or keep the whole request, so both an empty connection and a valid
          // request occur here.
          bytes.resize(static_cast<size_t>(pick(0, static_cast<int>(bytes.size()))));
          break;
        case 1:
          for (int k = pick(1, 4); k > 0; --k)
            bytes[static_cast<size_t>(pick(0, static_cast<int>(bytes.size()) - 1))] = static_cast<char>(pick(0, 255));
          break;
        case 2:
          bytes.insert(static_cast<size_t>(pick(0, static_cast<int>(bytes.size()))), 1, '\0');
          break;
        default:
          // The request is 68 bytes long and its body starts at offset 63, so positions 0 to 60
          // are always valid and put the blanks in the request line or the headers, never in the
          // body.
          bytes.insert(static_cast<size_t>(pick(0, 60)), std::string(static_cast<size_t>(pick(1, 30)), ' '));
          break;
      }
    }
    RawClient raw(server_.Port());
    raw.Write(bytes);
    // Without this, a request cut short would leave the server waiting for the rest and the read
    // below could time out.
    raw.ShutdownSend();
    const auto out = raw.Read();
    ASSERT_FALSE(out.timedOut) << "case " << i;
    // A mutation may still be a valid request; it must then be answered as one.
    if (out.status) {
      // Unlike SendBad, this accepts a success status, and a close without any answer passes too.
      EXPECT_LT(*out.status, 500) << "case " << i;
    }
  }
  EXPECT_TRUE(good.MakesProgress(20));
  const auto failures = good.Finish();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(WebRobustnessTest, ARequestOneBytePerWriteIsAnsweredWhole) {
  RawClient raw(server_.Port());
  const std::string request = "POST /echo?split=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
  // Each write completes before the next begins, and no_delay keeps the client's TCP from holding
  // small writes back. The sending side stays open: Content-Length alone tells the server that the
  // body ends after 11 bytes.
  for (char c : request) ASSERT_TRUE(raw.Write(std::string(1, c)));
  const auto out = raw.Read();
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(*out.status, 200);
  EXPECT_EQ(out.body, "POST /echo?split=1 hello world");
}

TEST_F(WebRobustnessTest, PipelinedGoodBadGoodAnswersTheFirstThenRefusesAndCloses) {
  GoodClient good(server_.Port());
  ASSERT_TRUE(good.MakesProgress(5));
  RawClient raw(server_.Port());
  // All three requests go out in one write, so the server can have the later ones at hand while it
  // answers the first. The second lacks the colon after Host.
  raw.Write("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /echo?n=2 HTTP/1.1\r\nHost x\r\n\r\n"
            "GET /echo?n=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto first = raw.Read();
  ASSERT_TRUE(first.status.has_value());
  EXPECT_EQ(*first.status, 200);
  EXPECT_EQ(first.body, "GET /echo?n=1 ");
  const auto second = raw.Read();
  // The bad request is refused; the one behind it is never taken.
  ASSERT_TRUE(second.status.has_value());
  EXPECT_EQ(*second.status, 400);
  EXPECT_TRUE(raw.ClosedByPeer());
  EXPECT_TRUE(good.MakesProgress(20));
  const auto failures = good.Finish();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// A body whose length the server cannot tell for sure is refused with 400 and
// the connection closed, so that the request hidden in it is never served.
TEST_F(WebRobustnessTest, UnsoundTransferEncodingIsRefusedAndTheHiddenRequestNeverServed) {
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // the request's head up to its blank line; `hidden` follows
  };
  const Case cases[] = {
      {"gzip alone", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"},
      {"chunked before gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n"},
      {"gzip beside a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n" + length},
      {"a length before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\n" + length + "Transfer-Encoding: chunked\r\n"},
      {"chunked before a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + length},
      // An empty chunked body, then the hidden request as the next one.
      {"chunked on HTTP/1.0",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server_.Port());
    raw.Write(c.head + "\r\n" + hidden);
    const auto out = raw.Read();
    ASSERT_TRUE(out.status.has_value()) << "no answer";
    EXPECT_EQ(*out.status, 400);
    EXPECT_TRUE(raw.ClosedByPeer()) << "kept open";
    EXPECT_EQ(smuggledServed_.exchange(0), 0);
  }
  // A sound chunked body still passes, and a request pipelined behind it is
  // the next request, as it should be.
  RawClient raw(server_.Port());
  raw.Write("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + hidden);
  const auto first = raw.Read();
  ASSERT_TRUE(first.status.has_value());
  EXPECT_EQ(*first.status, 200);
  EXPECT_EQ(first.body, "POST /echo hello");
  const auto second = raw.Read();
  ASSERT_TRUE(second.status.has_value());
  EXPECT_EQ(second.body, "GET /smuggled ");
}

// ---- WebSocket frames ------------------------------------------------------------

// A client frame: first byte as given, masked unless told otherwise; an
// explicit 64-bit length field replaces the real one.
std::string WsFrame(uint8_t first, const std::string& payload, bool masked = true,
                    std::optional<uint64_t> length64 = std::nullopt) {
  std::string out(1, static_cast<char>(first));
  // The top bit of the second byte says whether a mask key follows; the other seven bits hold the
  // length or a marker for a longer field.
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length64) {
    out += static_cast<char>(maskBit | 127);
    // Eight bytes, highest first: 1 << 40 becomes 00 00 01 00 00 00 00 00. The value need not
    // match the payload, so a frame can announce data that never comes.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((*length64 >> shift) & 0xFF);
  } else if (payload.size() < 126) {
    out += static_cast<char>(maskBit | payload.size());
  } else {
    // Marker 126 is followed by two length bytes, highest first, which hold up to 65535. A masked
    // payload of 126 bytes gives FE 00 7E.
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  // The key repeats every four bytes, and the receiver restores the payload with the same XOR: 'x'
  // (78 hex) at index 0 is sent as 69 hex.
  for (size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

TEST_F(WebRobustnessTest, InvalidWebSocketFramesCloseOnlyTheirConnection) {
  WsClient bystander(server_.Port(), "/ws");
  struct Case {
    std::string name;
    std::string frame;
    std::vector<uint16_t> codes;  // close codes Beast may send
  };
  // In the first byte the top bit marks the final fragment and the low four bits are the opcode.
  // Thus 0x09 is a ping that claims to be a fragment, 0x80 a continuation with nothing to
  // continue, and 0xC1 a text frame with a reserved bit set.
  const Case cases[] = {
      {"bad opcode", WsFrame(0x83, "x"), {1002}},
      {"unmasked client frame", WsFrame(0x81, "hello", false), {1002}},
      {"oversized length field", WsFrame(0x82, "", true, 0x8000000000000000ull), {1002, 1009}},
      {"length beyond the message limit", WsFrame(0x82, "", true, 1ull << 40), {1009}},
      {"non-minimal length", WsFrame(0x82, "ab", true, 2), {1002}},
      {"invalid UTF-8 in text", WsFrame(0x81, "ok \xC3\x28 \xFF"), {1007}},
      {"fragmented control frame", WsFrame(0x09, "ping"), {1002}},
      {"control frame over 125 bytes", WsFrame(0x89, std::string(126, 'p')), {1002}},
      {"reserved bit", WsFrame(0xC1, "x"), {1002}},
      {"continuation without a start", WsFrame(0x80, "x"), {1002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient bad(server_.Port(), "/ws");
    // Writes to the TCP socket under the WebSocket stream, because the stream's own write would
    // wrap the bytes in a correct frame.
    auto& socket = beast::get_lowest_layer(bad.Stream()).socket();
    error_code ec;
    asio::write(socket, asio::buffer(c.frame), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Beast reports a received close frame as the error websocket::error::closed; the peer's code
    // can be read from CloseReason after that.
    const auto end = bad.Receive();
    ASSERT_TRUE(end.error) << "the bad connection stayed open";
    // Beast answers each of these with a close frame and its code.
    ASSERT_EQ(end.error, websocket::error::closed) << end.error.message();
    const uint16_t code = static_cast<uint16_t>(bad.CloseReason().code);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << "close code " << code;

    // The other connection is untouched.
    bystander.Send("still " + c.name);
    // The bystander's one connection serves all the cases, so damage done by an earlier frame
    // would show here as well.
    const auto reply = bystander.Receive();
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.data, "echo:still " + c.name);
  }
  // A fresh connection works as well.
  WsClient fresh(server_.Port(), "/ws");
  fresh.Send("hi");
  EXPECT_EQ(fresh.Receive().data, "echo:hi");
}

}  // namespace
}  // namespace web::test

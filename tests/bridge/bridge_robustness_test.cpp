// Robustness of the camera link against whatever the camera sends: the frame
// and answer parsers on random and mutated bytes, the client's receive path
// on random frame streams, and a live link after garbage.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/link_frame.h"
#include "bridge/serial_http_client.h"
#include "core/text_escape.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/serial_http_client_test_peer.h"
#include "tests/support/wait_until.h"


namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Peer = SerialHttpClientTestPeer;
using Response = SerialHttpClient::HttpResponse;
using Scheme = SerialHttpClient::Scheme;
using Bytes = std::vector<uint8_t>;
using namespace bridge_test;
using test_support::WaitUntil;

constexpr size_t kLinkBufferLimit = 1u << 20;

// ---- generators --------------------------------------------------------------

size_t Pick(std::mt19937& rng, size_t low, size_t high) {
  return std::uniform_int_distribution<size_t>(low, high)(rng);
}

// Printable text without CR or LF, so that it never forms a line end.
std::string Text(std::mt19937& rng, size_t size) {
  std::string out(size, ' ');
  for (char& c : out) c = static_cast<char>(Pick(rng, 0x20, 0x7E));
  return out;
}

std::string Hex(size_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

struct Answer {
  std::string bytes;
  int status = 0;
  std::string body;  // as the parser reports it (chunked: the raw chunked body)
};

// A well-formed answer with Content-Length, chunked or no body; lf selects
// LF-only line ends.
Answer ValidAnswer(std::mt19937& rng, bool lf) {
  static const int kStatus[] = {200, 201, 204, 301, 400, 404, 500, 503};
  const std::string eol = lf ? "\n" : "\r\n";
  Answer a;
  a.status = kStatus[Pick(rng, 0, 7)];
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + Text(rng, Pick(rng, 0, 12)) + eol;
  if (Pick(rng, 0, 1) == 0) head += "Content-Type: application/json; charset=utf-8" + eol;
  for (size_t i = Pick(rng, 0, 3); i > 0; --i) head += "X-" + std::to_string(i) + ": " + Text(rng, 5) + eol;
  switch (Pick(rng, 0, 2)) {
    case 0: {
      a.body = Text(rng, Pick(rng, 0, 300));
      head += "Content-Length: " + std::to_string(a.body.size()) + eol;
      break;
    }
    case 1: {
      head += "Transfer-Encoding: chunked" + eol;
      for (size_t i = Pick(rng, 0, 3); i > 0; --i) {
        const std::string chunk = Text(rng, Pick(rng, 1, 40));
        a.body += Hex(chunk.size()) + eol + chunk + eol;
      }
      a.body += "0" + eol + eol;
      break;
    }
    default:
      break;  // no body
  }
  a.bytes = head + eol + a.body;
  return a;
}

// One of several mutations of a valid answer, or of two run together.
std::string Mutate(std::mt19937& rng, std::string bytes, const std::string& other) {
  switch (Pick(rng, 0, 7)) {
    case 0:  // truncation
      bytes.resize(Pick(rng, 0, bytes.size()));
      break;
    case 1:  // flipped bytes
      for (size_t i = Pick(rng, 1, 4); i > 0 && !bytes.empty(); --i)
        bytes[Pick(rng, 0, bytes.size() - 1)] = static_cast<char>(Pick(rng, 0, 255));
      break;
    case 2:  // embedded NULs
      for (size_t i = Pick(rng, 1, 3); i > 0; --i)
        bytes.insert(Pick(rng, 0, bytes.size()), 1, '\0');
      break;
    case 3: {  // a huge digit run as the length, sometimes all leading zeros
      const size_t digits = Pick(rng, 10, 4000);
      const std::string run = Pick(rng, 0, 2) == 0 ? std::string(digits, '0') + "7"
                                                   : "4" + std::string(digits, '9');
      const size_t at = bytes.find("\n");
      if (at != std::string::npos) bytes.insert(at + 1, "Content-Length: " + run + "\r\n");
      break;
    }
    case 4:  // two answers run together and cut anywhere
      bytes += other;
      bytes.resize(Pick(rng, 0, bytes.size()));
      break;
    case 5:  // random bytes inserted
      bytes.insert(Pick(rng, 0, bytes.size()), Text(rng, Pick(rng, 1, 20)));
      break;
    case 6:  // a negative or non-numeric length
      bytes.insert(bytes.find('\n') == std::string::npos ? 0 : bytes.find('\n') + 1,
                   Pick(rng, 0, 1) == 0 ? "Content-Length: -5\r\n" : "Content-Length: abc\r\n");
      break;
    default: {  // pure noise
      std::string noise(Pick(rng, 0, 200), '\0');
      for (char& c : noise) c = static_cast<char>(Pick(rng, 0, 255));
      return noise;
    }
  }
  return bytes;
}

bool Holds(const std::string& bytes, const char* needle) { return bytes.find(needle) != std::string::npos; }

// A CR LF CR LF anywhere overrides an earlier LF LF, so only input with one
// kind of header end parses the same whatever follows.
bool OneKindOfHeaderEnd(const std::string& bytes) {
  return !Holds(bytes, "\n\n") || !Holds(bytes, "\r\n\r\n");
}

struct Parsed {
  ParseOutcome outcome = ParseOutcome::Incomplete;
  size_t length = 0;
  Response response;
};

// Parses a copy of exactly size bytes on the heap, so that a read past the
// end is caught by the address sanitizer.
Parsed Parse(const std::string& bytes, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), bytes.data(), size);
  Parsed p;
  p.outcome = ParseHttpResponse(copy.get(), size, p.response, p.length);
  return p;
}

void ExpectSame(const Parsed& a, const Parsed& b, const std::string& what) {
  EXPECT_EQ(a.outcome, b.outcome) << what;
  if (a.outcome != ParseOutcome::Complete || b.outcome != ParseOutcome::Complete) return;
  EXPECT_EQ(a.length, b.length) << what;
  EXPECT_EQ(a.response.status, b.response.status) << what;
  EXPECT_EQ(a.response.contentType, b.response.contentType) << what;
  EXPECT_EQ(a.response.body, b.response.body) << what;
  EXPECT_EQ(a.response.ok, b.response.ok) << what;
}

std::string Escaped(const std::string& bytes) { return EscapeForLog(bytes, 400); }

// ---- the answer parser ---------------------------------------------------------

TEST(BridgeParserRobustness, ValidAnswersParseExactlyInOnePieceAndInAnyPrefix) {
  std::mt19937 rng(1201);
  for (int i = 0; i < 2000; ++i) {
    const Answer a = ValidAnswer(rng, i % 2 == 1);
    const std::string what = Escaped(a.bytes);
    const Parsed whole = Parse(a.bytes, a.bytes.size());
    ASSERT_EQ(whole.outcome, ParseOutcome::Complete) << what;
    EXPECT_EQ(whole.length, a.bytes.size()) << what;
    EXPECT_EQ(whole.response.status, a.status) << what;
    EXPECT_EQ(whole.response.body, a.body) << what;
    // Any shorter prefix is still waiting for bytes.
    const size_t cut = Pick(rng, 0, a.bytes.size() - 1);
    EXPECT_EQ(Parse(a.bytes, cut).outcome, ParseOutcome::Incomplete) << what << " cut=" << cut;
  }
}

TEST(BridgeParserRobustness, MutatedAnswersNeverOverrunAndParseTheSameWhenSplit) {
  std::mt19937 rng(1202);
  int complete = 0, incomplete = 0, tooLarge = 0;
  for (int i = 0; i < 6000; ++i) {
    const bool lf = Pick(rng, 0, 3) == 0;
    const std::string other = ValidAnswer(rng, lf).bytes;
    const std::string bytes = Mutate(rng, ValidAnswer(rng, lf).bytes, other);
    const std::string what = Escaped(bytes);

    const Parsed whole = Parse(bytes, bytes.size());
    switch (whole.outcome) {
      case ParseOutcome::Complete:
        ++complete;
        ASSERT_LE(whole.length, bytes.size()) << what;
        ASSERT_GT(whole.length, 0u) << what;
        // An answer does not depend on the bytes behind it.
        ExpectSame(whole, Parse(bytes, whole.length), what + " (answer alone)");
        break;
      case ParseOutcome::Incomplete:
        ++incomplete;
        break;
      case ParseOutcome::TooLarge:
        ++tooLarge;
        break;
    }
    ExpectSame(whole, Parse(bytes, bytes.size()), what + " (again)");

    if (!OneKindOfHeaderEnd(bytes)) continue;
    // Bytes arriving in two parts: once a prefix decides, the whole agrees.
    for (int k = 0; k < 6; ++k) {
      const size_t cut = Pick(rng, 0, bytes.size());
      const Parsed part = Parse(bytes, cut);
      if (part.outcome == ParseOutcome::Incomplete) continue;
      ExpectSame(part, whole, what + " cut=" + std::to_string(cut));
    }
  }
  // The mutations reach every outcome.
  EXPECT_GT(complete, 500);
  EXPECT_GT(incomplete, 500);
  EXPECT_GT(tooLarge, 50);
}

TEST(BridgeParserRobustness, ContentLengthDigitRunsAreReadWhole) {
  // A run of leading zeros is a small length; a long run of nines can never end.
  const std::string zeros = "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(5000, '0') + "3\r\n\r\nabcdef";
  Parsed p = Parse(zeros, zeros.size());
  ASSERT_EQ(p.outcome, ParseOutcome::Complete);
  EXPECT_EQ(p.response.body, "abc");
  EXPECT_EQ(p.length, zeros.size() - 3);
  const std::string nines = "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(5000, '9') + "\r\n\r\nabc";
  EXPECT_EQ(Parse(nines, nines.size()).outcome, ParseOutcome::TooLarge);
  static const char kNul[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na\0b\0";
  const std::string nul(kNul, sizeof(kNul) - 1);
  p = Parse(nul, nul.size());
  ASSERT_EQ(p.outcome, ParseOutcome::Complete);
  EXPECT_EQ(p.response.body, std::string("a\0b\0", 4));
}

// ---- the frame parser ----------------------------------------------------------

TEST(BridgeParserRobustness, RandomFramesNeverOverrunAndDecideOnlyOnWholeFrames) {
  std::mt19937 rng(1203);
  for (int i = 0; i < 20000; ++i) {
    Bytes bytes(Pick(rng, 0, i % 100 == 0 ? 70000 : 64));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(Pick(rng, 0, 255));
    if (bytes.size() >= 4 && i % 3 == 0) {  // a length that fits, to reach whole frames
      const size_t length = Pick(rng, 0, bytes.size() - 4);
      bytes[0] = static_cast<uint8_t>(length >> 8);
      bytes[1] = static_cast<uint8_t>(length & 0xFF);
      if (i % 2 == 0) bytes[2] = bytes[3] = 0;  // control
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    LinkFrame frame;
    const size_t total = ParseLinkFrame(copy.get(), bytes.size(), frame);
    if (bytes.size() < kLinkHeaderSize) {
      EXPECT_EQ(total, 0u);
      continue;
    }
    const size_t declared = kLinkHeaderSize + ((size_t{bytes[0]} << 8) | bytes[1]);
    if (declared > bytes.size()) {
      EXPECT_EQ(total, 0u);
      continue;
    }
    ASSERT_EQ(total, declared);
    if (frame.channel != 0) {
      EXPECT_EQ(frame.payload, copy.get() + kLinkHeaderSize);
      EXPECT_EQ(frame.payloadSize, total - kLinkHeaderSize);
    } else {
      EXPECT_EQ(frame.payloadSize, 0u);
    }
    // Fewer bytes: no frame yet; exactly the frame: the same frame.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[total]);
    std::memcpy(exact.get(), bytes.data(), total);
    LinkFrame again;
    EXPECT_EQ(ParseLinkFrame(exact.get(), total - 1, again), 0u);
    ASSERT_EQ(ParseLinkFrame(exact.get(), total, again), total);
    EXPECT_EQ(again.channel, frame.channel);
    EXPECT_EQ(again.controlType, frame.controlType);
    EXPECT_EQ(again.controlChannel, frame.controlChannel);
    EXPECT_EQ(again.targetPort, frame.targetPort);
    EXPECT_EQ(again.payloadSize, frame.payloadSize);
  }
}

// ---- the client's receive path -------------------------------------------------

class BridgeReceiveRobustnessTest : public BridgeLogTest {
 protected:
  BridgeReceiveRobustnessTest() : BridgeLogTest("vantrel_robust") {}

  static void UseScheme(SerialHttpClient& client, Scheme scheme) {
    SerialHttpClient::EndpointConfig endpoint;
    endpoint.scheme = scheme;
    client.SetEndpoint(endpoint);
  }

  // Feeds the stream in random pieces of at most a serial read; checks the
  // bounds after every piece.
  static void Feed(SerialHttpClient& client, const Bytes& stream, std::mt19937& rng, size_t maxPiece) {
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min(Pick(rng, 1, maxPiece), stream.size() - at);
      Peer::OnSerialBytes(client, stream.data() + at, n);
      at += n;
      ASSERT_LE(Peer::LinkBufferSize(client), kLinkBufferLimit);
      ASSERT_LE(Peer::PlaintextSize(client), SerialHttpClient::kMaxPlaintextBytes);
      ASSERT_LE(Peer::RawTlsSize(client), SerialHttpClient::kMaxRawTlsBytes);
    }
  }
};

void AppendFrame(Bytes& out, uint16_t channel, const uint8_t* payload, size_t size) {
  out.push_back(static_cast<uint8_t>(size >> 8));
  out.push_back(static_cast<uint8_t>(size & 0xFF));
  out.push_back(static_cast<uint8_t>(channel >> 8));
  out.push_back(static_cast<uint8_t>(channel & 0xFF));
  out.insert(out.end(), payload, payload + size);
}

// Data frames of random sizes in [1, maxFrame] carrying text on channel 1.
Bytes Frame(const std::string& text, std::mt19937& rng, size_t maxFrame) {
  Bytes out;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min(Pick(rng, 1, maxFrame), text.size() - at);
    AppendFrame(out, 1, reinterpret_cast<const uint8_t*>(text.data()) + at, n);
    at += n;
  }
  return out;
}

// A stream of random pieces: mutated answers on the data channel, control
// frames of every type and length, other channels, frames that declare more
// than follows, and raw noise.
Bytes RandomStream(std::mt19937& rng, size_t targetSize) {
  Bytes out;
  while (out.size() < targetSize) {
    switch (Pick(rng, 0, 5)) {
      case 0:
      case 1: {
        const bool lf = Pick(rng, 0, 1) == 0;
        const std::string text = Mutate(rng, ValidAnswer(rng, lf).bytes, ValidAnswer(rng, lf).bytes);
        const Bytes framed = Frame(text, rng, 1 + Pick(rng, 0, 300));
        out.insert(out.end(), framed.begin(), framed.end());
        break;
      }
      case 2: {  // control frame; types beyond the known ones and short payloads
        Bytes payload(Pick(rng, 0, 8));
        for (uint8_t& b : payload) b = static_cast<uint8_t>(Pick(rng, 0, 255));
        if (payload.size() >= 2) {
          payload[0] = 0;
          payload[1] = static_cast<uint8_t>(Pick(rng, 0, 8));
        }
        if (payload.size() >= 4 && Pick(rng, 0, 1) == 0) {  // aimed at the data channel
          payload[2] = 0;
          payload[3] = 1;
        }
        AppendFrame(out, 0, payload.data(), payload.size());
        break;
      }
      case 3: {  // another channel
        Bytes payload(Pick(rng, 0, 2000), 0x41);
        AppendFrame(out, static_cast<uint16_t>(Pick(rng, 2, 0xFFFF)), payload.data(), payload.size());
        break;
      }
      case 4: {  // a header that declares a long frame, then whatever comes
        const uint16_t length = static_cast<uint16_t>(Pick(rng, 1000, 0xFFFF));
        const uint8_t header[4] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0,
                                   static_cast<uint8_t>(Pick(rng, 0, 1))};
        out.insert(out.end(), header, header + 4);
        break;
      }
      default: {
        for (size_t i = Pick(rng, 1, 3000); i > 0; --i) out.push_back(static_cast<uint8_t>(Pick(rng, 0, 255)));
        break;
      }
    }
  }
  return out;
}

TEST_F(BridgeReceiveRobustnessTest, RandomFrameStreamsStayWithinTheBoundsForHttpAndHttps) {
  for (const Scheme scheme : {Scheme::Http, Scheme::Https}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("scheme=" + std::to_string(static_cast<int>(scheme)) + " seed=" + std::to_string(seed));
      std::mt19937 rng(1300 + seed);
      SerialHttpClient client;  // not started: no port, no reader thread
      UseScheme(client, scheme);
      Answers answers;
      client.SetResponseCallback(answers.Callback());
      Feed(client, RandomStream(rng, 1u << 20), rng, 9000);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(BridgeReceiveRobustnessTest, AnAnswerThatNeverEndsIsDroppedAtThePlaintextLimit) {
  std::mt19937 rng(1310);
  SerialHttpClient client;
  UseScheme(client, Scheme::Http);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
  Bytes stream = Frame(head, rng, 64);
  const std::string chunk(0xFFFF, 'x');
  while (stream.size() < SerialHttpClient::kMaxPlaintextBytes + (2u << 20)) {
    AppendFrame(stream, 1, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
  Feed(client, stream, rng, 8192);
  EXPECT_TRUE(Peer::ReconnectPending(client));
  EXPECT_EQ(EventsNamed("plaintext_buffer_overflow").size(), 1u);
}

TEST_F(BridgeReceiveRobustnessTest, AnswersAreTheSameHoweverTheBytesAreFramedAndSplit) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937 rng(1400 + seed);
    const bool lf = seed % 2 == 0;
    // Valid and mutated answers with one kind of line end; no byte turns
    // into CR or LF, so the header ends stay what they were.
    std::string text;
    while (text.size() < 150000) {
      std::string answer = ValidAnswer(rng, lf).bytes;
      if (Pick(rng, 0, 2) == 0) {
        for (size_t i = Pick(rng, 1, 3); i > 0; --i) {
          char& c = answer[Pick(rng, 0, answer.size() - 1)];
          if (c != '\r' && c != '\n') c = static_cast<char>(Pick(rng, 0x20, 0x7E));
        }
      }
      if (Pick(rng, 0, 9) == 0) answer.resize(Pick(rng, 1, answer.size()));  // cut short
      text += answer;
    }
    ASSERT_TRUE(OneKindOfHeaderEnd(text));

    // The model: the parser run on the whole text at once.
    std::vector<Parsed> expected;
    for (size_t at = 0;;) {
      Parsed p = Parse(text.substr(at), text.size() - at);
      ASSERT_NE(p.outcome, ParseOutcome::TooLarge);
      if (p.outcome != ParseOutcome::Complete) break;
      at += p.length;
      expected.push_back(std::move(p));
    }
    ASSERT_GT(expected.size(), 100u);

    for (const size_t maxFrame : {size_t{0xFFFF}, size_t{7}, size_t{1024}}) {
      SerialHttpClient client;
      UseScheme(client, Scheme::Http);
      Answers answers;
      client.SetResponseCallback(answers.Callback());
      Feed(client, Frame(text, rng, maxFrame), rng, maxFrame == 7 ? 5 : 9000);
      if (HasFatalFailure()) return;
      const auto got = answers.Snapshot();
      ASSERT_EQ(got.size(), expected.size()) << "maxFrame=" << maxFrame;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].status, expected[i].response.status) << i;
        ASSERT_EQ(got[i].body, expected[i].response.body) << i;
        ASSERT_EQ(got[i].contentType, expected[i].response.contentType) << i;
      }
      EXPECT_FALSE(Peer::ReconnectPending(client));
    }
  }
}

// ---- a live link after garbage ---------------------------------------------------

class BridgeLinkRobustnessTest : public BridgeLogTest {
 protected:
  BridgeLinkRobustnessTest() : BridgeLogTest("vantrel_robust_link") {}

  // Garbage, a reconnect, then one request whose answer must come back paired.
  void GarbageThenRequest(Link& link, std::mt19937& rng, int round) {
    Bytes garbage = RandomStream(rng, Pick(rng, 1, 6000));
    if (round % 2 == 0) {  // a bare, unfinished frame at the end
      const uint8_t tail[] = {0xFF, 0xF0, 0x00, 0x01, 'H', 'T'};
      garbage.insert(garbage.end(), tail, tail + sizeof(tail));
    }
    link.sim.SendGarbage(garbage);
    if (round % 3 == 0) link.sim.SendRawFrame(1, {'H', 'T', 'T', 'P', '/', '1'});
    std::this_thread::sleep_for(100ms);

    link.client.RequestReconnect(SerialHttpClient::kReconnectCauseTlsChanged);
    link.sim.SendPing();  // ends the reader's wait so that it sees the request
    // Settled: every honoured reconnect (garbage may cause its own) has
    // opened the port again and the link is up.
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (Peer::ReconnectPending(link.client) || !link.client.IsLinkUp()) return false;
          size_t honoured = 0;
          for (const std::string& fields : EventFields("reconnect_requested"))
            honoured += fields.find("reconnect_suppressed=0") != std::string::npos ? 1 : 0;
          return EventsNamed("port_open_try").size() >= 1 + honoured;
        },
        10000ms))
        << "round " << round;

    const size_t before = link.answers.Snapshot().size();
    const std::string key = "k" + std::to_string(round);
    const std::string path = "/ctrl/get?k=" + key;
    link.sim.SetResponse(path, JsonAnswer("{\"key\":\"" + key + "\",\"round\":" + std::to_string(round) + "}"));
    // The link may still be settling: a 203 is retried.
    Response sent;
    for (int attempt = 0; attempt < 50; ++attempt) {
      sent = link.Get(path);
      if (sent.status == 202) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(sent.status, 202) << sent.error;
    ASSERT_TRUE(link.answers.WaitFor(before + 1, 5000ms)) << "round " << round;
    std::this_thread::sleep_for(50ms);
    const auto all = link.answers.Snapshot();
    ASSERT_EQ(all.size(), before + 1) << "round " << round;
    EXPECT_EQ(all.back().path, path);
    EXPECT_EQ(all.back().status, 200);
    EXPECT_EQ(all.back().body, "{\"key\":\"" + key + "\",\"round\":" + std::to_string(round) + "}");
  }
};

TEST_F(BridgeLinkRobustnessTest, GarbageAndAReconnectLeaveAPlainLinkThatPairsAnswers) {
  Link link;
  link.client.SetTimings(FastTimings());  // reconnects without whole reads to wait out
  ASSERT_TRUE(link.Start(Endpoint(Scheme::Http, "127.0.0.1", 80)));
  std::mt19937 rng(1501);
  for (int round = 0; round < 4; ++round) {
    GarbageThenRequest(link, rng, round);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(link.client.IsRunning());
}

TEST_F(BridgeLinkRobustnessTest, GarbageAndAReconnectLeaveATlsLinkThatPairsAnswers) {
  Link link;
  link.client.SetTimings(FastTimings());  // reconnects without whole reads to wait out
  ASSERT_TRUE(link.Start(Endpoint(Scheme::Https, "camera.local", 443)));
  std::mt19937 rng(1502);
  for (int round = 0; round < 2; ++round) {
    GarbageThenRequest(link, rng, round);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(link.client.IsRunning());
}


// ---- a link that lost its frame boundaries ------------------------------------

// Bytes that shift every later frame header into the camera's data: pings and
// answers go on arriving, but read as unknown frames. With requests waiting
// and no data-channel payload for five read periods the link is reconnected,
// though no read ever times out, and answers are paired again.
TEST_F(BridgeLinkRobustnessTest, ALinkThatLostItsFrameBoundariesIsReconnectedAndAnswersAgain) {
  std::mt19937 rng(1503);
  Bytes noise(4096);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(Pick(rng, 0, 255));
  struct Case {
    const char* name;
    Bytes garbage;
  };
  const std::vector<Case> cases = {{"one stray byte", {0x00}}, {"4 KiB of garbage", noise}};
  const SerialHttpClient::Timings timings = FastTimings();
  const auto quietLimit = std::chrono::milliseconds(timings.readTimeoutMs) * timings.silentReadsBeforeReconnect;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartLog();
    Link link;
    link.client.SetTimings(timings);
    link.sim.SetAutoPing(timings.readTimeoutMs / 4);  // every read ends with bytes
    ASSERT_TRUE(link.Start(Endpoint(Scheme::Http, "127.0.0.1", 80)));
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
    ASSERT_TRUE(WaitUntil([&] { return Peer::PathQueueSize(link.client) == 0; }, 2000ms));

    link.sim.SendGarbage(c.garbage);
    const auto shifted = std::chrono::steady_clock::now();
    // A request every 100 ms, as a panel would poll, until three answers in a
    // row have come back (a request sent while the link is down gets 203).
    size_t answered = 0;
    while (answered < 3 && std::chrono::steady_clock::now() - shifted < 30s) {
      if (link.Get("/ctrl/get?k=iso").status == 202 && link.answers.WaitFor(2 + answered, 100ms)) ++answered;
    }
    ASSERT_EQ(answered, 3u);
    const auto all = link.answers.Snapshot();
    for (size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i].path, "/ctrl/get?k=iso");
      EXPECT_EQ(all[i].status, 200);
    }
    const std::vector<Event> reconnects = EventsNamed("read_timeout_reconnect");
    ASSERT_FALSE(reconnects.empty());
    EXPECT_EQ(reconnects[0].fields.rfind("count=", 0), 0u) << reconnects[0].fields;
    EXPECT_NE(reconnects[0].fields.find(" pending_path=/ctrl/get?k=iso had_auto_detected_scheme=0"),
              std::string::npos)
        << reconnects[0].fields;
    // Not before the quiet limit, less one read of slack for where it began.
    EXPECT_GE(Clock::now() - shifted, quietLimit - std::chrono::milliseconds(timings.readTimeoutMs));
    EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
  }
}

// A healthy link is never cut: pings alone with nothing asked, and an answer
// that takes several times the quiet limit to arrive over a slow link while
// pings go on beside it.
TEST_F(BridgeLinkRobustnessTest, PingsAloneAndASlowLargeAnswerKeepTheLink) {
  const SerialHttpClient::Timings timings = FastTimings();
  const auto quietLimit = std::chrono::milliseconds(timings.readTimeoutMs) * timings.silentReadsBeforeReconnect;
  Link link;
  link.client.SetTimings(timings);
  link.sim.SetAutoPing(timings.readTimeoutMs / 4);
  ASSERT_TRUE(link.Start(Endpoint(Scheme::Http, "127.0.0.1", 80)));
  std::this_thread::sleep_for(2 * quietLimit);

  constexpr size_t kImageBytes = 64 * 1024;
  link.sim.SetThumbnailSize(kImageBytes);
  link.sim.SetAnswerFrameSize(1024);
  link.sim.SetAnswerPace(50);  // 65 frames: about 3.2 s
  const auto sent = Clock::now();
  ASSERT_EQ(link.Get("/app_data/thm_001.jpg").status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 30000ms));
  EXPECT_GE(Clock::now() - sent, 2 * quietLimit);  // the case is meaningful only then
  const auto all = link.answers.Snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/app_data/thm_001.jpg");
  EXPECT_EQ(all[0].body, CameraSimulator::FakeJpeg("/app_data/thm_001.jpg", kImageBytes));
  EXPECT_GE(link.sim.PongCount(), 10);
  EXPECT_TRUE(EventsNamed("read_timeout_reconnect").empty());
  EXPECT_EQ(EventsNamed("port_open_try").size(), 1u);
  EXPECT_EQ(link.sim.CloseChannelCount(), 0);
}

// A camera busy with a long operation sends nothing on the data channel for
// several times the quiet limit but pings all along: on a clean link its
// answer is waited for. After one stray byte the same pings are read as
// frames on an unknown channel, then as pings of 512 bytes, one every few
// hundred milliseconds at this ping rate: those must not hold off the resync.
TEST_F(BridgeLinkRobustnessTest, ABusyPingingCameraIsWaitedForUnlessTheLinkLostItsBoundaries) {
  const SerialHttpClient::Timings timings = FastTimings();
  const auto period = std::chrono::milliseconds(timings.readTimeoutMs);
  const auto quietLimit = period * timings.silentReadsBeforeReconnect;
  const std::string path = "/ctrl/get?k=iso";
  const std::string body = "{\"key\":\"iso\",\"value\":\"400\"}";
  struct Case {
    const char* name;
    Bytes garbage;
  };
  for (const Case& c : {Case{"clean link", {}}, Case{"one stray byte", {0x00}}}) {
    SCOPED_TRACE(c.name);
    RestartLog();
    Link link;
    link.client.SetTimings(timings);
    link.sim.SetAutoPing(5);
    link.sim.SetAnswerDelay(static_cast<int>((4 * quietLimit).count()));
    link.sim.SetResponse(path, JsonAnswer(body));
    ASSERT_TRUE(link.Start(Endpoint(Scheme::Http, "127.0.0.1", 80)));
    const auto sent = Clock::now();
    ASSERT_EQ(link.Get(path).status, 202);
    if (!c.garbage.empty()) {
      link.sim.SendGarbage(c.garbage);
      ASSERT_TRUE(WaitForEvent("read_timeout_reconnect", 10 * quietLimit));
      EXPECT_GE(Clock::now() - sent, quietLimit - period);
      ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 5000ms, 2));
      continue;
    }
    ASSERT_TRUE(link.answers.WaitFor(1, 10 * quietLimit));
    EXPECT_GE(Clock::now() - sent, 4 * quietLimit);
    const auto all = link.answers.Snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, path);
    EXPECT_EQ(all[0].body, body);
    EXPECT_TRUE(EventsNamed("read_timeout_reconnect").empty());
    EXPECT_EQ(EventsNamed("port_open_try").size(), 1u);
    EXPECT_EQ(link.sim.CloseChannelCount(), 0);
    EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
  }
}

// A stream dropped for a bad answer head waits for a reconnect; a channel-up
// in the same read cancels that one. Pings must not then hold the broken
// stream for good: the waiting request still reconnects the link once the
// quiet limit passes, and answers are delivered again.
TEST_F(BridgeLinkRobustnessTest, ABrokenStreamRecoversWhilePingsCome) {
  const SerialHttpClient::Timings timings = FastTimings();
  const auto quietLimit = std::chrono::milliseconds(timings.readTimeoutMs) * timings.silentReadsBeforeReconnect;
  const std::string path = "/ctrl/get?k=iso";
  const std::string body = "{\"key\":\"iso\",\"value\":\"400\"}";
  RestartLog();
  Link link;
  link.client.SetTimings(timings);
  link.sim.SetAutoPing(5);
  link.sim.SetResponse(path, JsonAnswer(body));
  ASSERT_TRUE(link.Start(Endpoint(Scheme::Http, "127.0.0.1", 80)));
  // A data frame whose answer head the assembler refuses, then a channel-up
  // for our channel, in one write.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999999999\r\n\r\n";
  std::string frames = {static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff), 0, 1};
  frames += head;
  frames += std::string("\0\4\0\0\0\4\0\1", 8);
  const Bytes raw(frames.begin(), frames.end());
  link.sim.SendGarbage(raw);
  ASSERT_TRUE(WaitForEvent("response_content_length_invalid", 3000ms));
  const auto sent = Clock::now();
  ASSERT_EQ(link.Get(path).status, 202);
  ASSERT_TRUE(WaitForEvent("read_timeout_reconnect", 10 * quietLimit));
  EXPECT_GE(Clock::now() - sent, quietLimit - std::chrono::milliseconds(timings.readTimeoutMs));
  ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 5000ms, 2));
  const size_t before = link.answers.Snapshot().size();
  for (int n = 0; n < 50 && !link.answers.WaitFor(before + 1, 200ms); ++n) link.Get(path);
  ASSERT_GT(link.answers.Snapshot().size(), before);
  EXPECT_EQ(link.answers.Snapshot().back().body, body);
}

}  // namespace

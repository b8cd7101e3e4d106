// The simulated camera seen from the host side: raw frames written to and
// read from the pty slave.

#include "tests/support/camera_simulator.h"

#include "bridge/link_frame.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frame = CameraSimulator::FrameRecord;
using test_support::WaitUntil;

// Upper bounds only: a loaded machine may be slow, never fast.
constexpr auto kWait = 5s;

// One frame as Next() hands it out. A data frame has controlType 0, so check the channel before
// the type.
struct HostFrame {
  uint16_t channel = 0;
  uint16_t controlType = 0;
  uint16_t controlChannel = 0;
  // The bytes after the link header. For a control frame they still start with the two type bytes.
  std::string payload;
};

// The host's end of the link: the pty slave opened as a service would.
class Host {
 public:
  explicit Host(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    // A constructor cannot use ASSERT, so a failed open is reported here and the destructor skips
    // the bad descriptor.
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode stops the terminal layer from echoing, translating line ends or waiting for whole
    // lines, which would alter binary frames.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Host() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }

  // The descriptor is blocking and a short write fails the test. ASSERT returns from this method
  // only, so the caller goes on.
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Control(uint16_t type, std::vector<uint16_t> args = {}) {
    // The length byte counts two type bytes plus two for each argument. NewChannel(80) passes {1,
    // 80}, so the length is 6 and the frame ends in 00 01 00 50. The high length byte is fixed at
    // 0, which limits args to 126 entries.
    std::vector<uint8_t> frame = {0, static_cast<uint8_t>(2 + 2 * args.size()), 0, 0,
                                  static_cast<uint8_t>(type >> 8),
                                  static_cast<uint8_t>(type & 0xFF)};
    for (uint16_t arg : args) {
      frame.push_back(static_cast<uint8_t>(arg >> 8));
      frame.push_back(static_cast<uint8_t>(arg & 0xFF));
    }
    Write(frame);
  }
  void NewChannel(uint16_t port) { Control(kLinkNewChannel, {1, port}); }
  // Sends the bytes on channel 1 in frames of at most 1024 payload bytes.
  void Data(const std::string& bytes) {
    // With the 1024-byte limit, 2500 bytes leave as 1024, 1024 and 452. An empty string sends
    // nothing.
    for (size_t pos = 0; pos < bytes.size(); pos += kMaxDataPayloadOut) {
      const size_t n = std::min(kMaxDataPayloadOut, bytes.size() - pos);
      // The vector starts with just the header's size, so the header is written in place and the
      // payload is appended behind it.
      std::vector<uint8_t> frame(kLinkHeaderSize);
      WriteDataFrameHeader(frame.data(), frame.size(), 1, static_cast<uint16_t>(n));
      frame.insert(frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
      Write(frame);
    }
  }

  // Next whole frame from the camera, or false after the time-out.
  bool Next(HostFrame& out, std::chrono::milliseconds timeout = kWait) {
    // The deadline is fixed once, so a frame that trickles in byte by byte cannot stretch the
    // wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      LinkFrame frame;
      // Buffered bytes are parsed before polling, because one read may have brought several
      // frames. Polling first could wait for input while a whole frame already sits in in_. A
      // result of 0 means more bytes are needed.
      const size_t used = ParseLinkFrame(in_.data(), in_.size(), frame);
      if (used != 0) {
        out.channel = frame.channel;
        out.controlType = frame.channel == 0 ? frame.controlType : 0;
        out.controlChannel = frame.controlChannel;
        out.payload.assign(in_.begin() + kLinkHeaderSize,
                           in_.begin() + static_cast<std::ptrdiff_t>(used));
        // Drops just the parsed frame. Bytes of the next one stay for the next call.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the deadline check decides
      // whether to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // A hang-up ends the wait at once, even if poll reports readable bytes along with it.
      if (p.revents & (POLLHUP | POLLERR)) return false;
      uint8_t buffer[65536];
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      in_.insert(in_.end(), buffer, buffer + n);
    }
  }
  // Frames of other kinds are read and thrown away, channel-1 data included, so call this when no
  // answer is still wanted. The time-out applies to each frame: a steady flow of other frames
  // makes the whole wait longer.
  bool NextControl(uint16_t type, std::chrono::milliseconds timeout = kWait) {
    HostFrame frame;
    while (Next(frame, timeout)) {
      if (frame.channel == 0 && frame.controlType == type) return true;
    }
    return false;
  }
  // Collects channel-1 bytes until `done` holds for them; counts the frames.
  bool ReadStream(std::string& stream, int& frames, const std::function<bool(const std::string&)>& done) {
    HostFrame frame;
    // The condition is tested before the first read, so a stream that already satisfies it returns
    // without waiting. New bytes are appended to what the caller passed in.
    while (!done(stream)) {
      if (!Next(frame)) return false;
      // Control frames such as pings may arrive between data frames. They are neither added to the
      // stream nor counted.
      if (frame.channel != 1) continue;
      stream += frame.payload;
      ++frames;
    }
    return true;
  }
  // Waits for the channel-up message, since data sent on a channel that is not up would be
  // recorded as unexpected.
  bool OpenChannel(uint16_t port) {
    NewChannel(port);
    return NextControl(kLinkChannelUp);
  }

 private:
  int fd_ = -1;
  // Bytes read from the pty but not yet returned as frames; it may end in the middle of one.
  std::vector<uint8_t> in_;
};

// True once the stream holds one whole answer with a Content-Length.
bool AnswerComplete(const std::string& stream) {
  const size_t end = stream.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t at = stream.find("Content-Length: ");
  // Without a Content-Length inside the header, the answer counts as complete at the blank line. A
  // match beyond `end` belongs to the body and is ignored.
  if (at == std::string::npos || at > end) return true;
  // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the blank line
  // found at 80 and a length of 5, the stream must hold 80 + 4 + 5 = 89 bytes. Extra bytes behind
  // the answer do not matter.
  return stream.size() >= end + 4 + std::stoul(stream.substr(at + 16));
}

// The answer must already hold the blank line that ends its header.
std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The request has no body, so it is complete with its blank line. One test compares the received
// raw text with this string byte for byte.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

// GoogleTest builds a new fixture for each test, so policies, overrides and records do not carry
// over from one test to the next.
class CameraSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.Start(); }
  // Every test's traffic is well-formed unless it says otherwise.
  void TearDown() override {
    if (expectClean_) {
      // Comparing with an empty vector, rather than testing empty(), makes a failure print the
      // descriptions.
      EXPECT_EQ(sim_.UnexpectedFrames(), std::vector<std::string>{});
    }
  }
  // Needs an open channel and no earlier answer pending, as the first complete answer ends the
  // read. After a time-out the expectation fails and the partial stream is returned.
  std::string Exchange(Host& host, const std::string& request, int* frames = nullptr) {
    host.Data(request);
    std::string stream;
    int count = 0;
    EXPECT_TRUE(host.ReadStream(stream, count, AnswerComplete));
    if (frames != nullptr) *frames = count;
    return stream;
  }

  CameraSimulator sim_;
  // A test that sends bad frames on purpose sets this to false to skip the check in TearDown().
  bool expectClean_ = true;
};

TEST_F(CameraSimulatorTest, ChannelUpFollowsThePolicy) {
  using Up = CameraSimulator::ChannelUp;
  struct Case {
    const char* name;
    Up policy;
    int param;
    int newChannels;  // sent one after another
    bool up;
    // Looked at only when the channel comes up. The 400 ms delay is checked against 350 ms to
    // leave some slack.
    std::chrono::milliseconds notBefore;
  };
  const Case cases[] = {
      {"immediately", Up::Immediately, 0, 1, true, 0ms},
      {"after delay", Up::AfterDelay, 400, 1, true, 350ms},
      {"never", Up::Never, 0, 2, false, 0ms},
      {"second request", Up::OnNthRequest, 2, 2, true, 0ms},
      {"third request", Up::OnNthRequest, 3, 2, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Host per case starts with an empty in_, so no buffered frame from the case before can
    // be taken for an answer.
    Host host(sim_.PortPath());
    sim_.SetChannelUpPolicy(c.policy, c.param);
    // Resets the counters, since NewChannelCount() is compared with this case's own number of
    // messages.
    sim_.ClearRecords();
    const auto start = Clock::now();
    for (int i = 0; i < c.newChannels; ++i) host.NewChannel(80);
    // A case that expects silence has to sit out the whole time-out, so it gets 500 ms instead of
    // kWait.
    const bool up = host.NextControl(kLinkChannelUp, c.up ? kWait : 500ms);
    EXPECT_EQ(up, c.up);
    if (up) {
      EXPECT_GE(Clock::now() - start, c.notBefore);
    }
    EXPECT_EQ(sim_.ChannelIsUp(), c.up);
    EXPECT_EQ(sim_.NewChannelCount(), c.newChannels);
    EXPECT_EQ(sim_.LastNewChannelPort(), 80);
    host.Control(kLinkCloseChannel, {1});
    // The close is handled on the simulator thread. Waiting for it keeps it from reaching the next
    // case after that case has cleared the records.
    ASSERT_TRUE(sim_.WaitForFrames(
        [](const std::vector<Frame>& f) { return !f.empty() && f.back().IsControl(kLinkCloseChannel); },
        kWait));
    EXPECT_FALSE(sim_.ChannelIsUp());
  }
}

TEST_F(CameraSimulatorTest, PingsAreAnsweredByPongsAndRecorded) {
  Host host(sim_.PortPath());
  sim_.SendPing();
  HostFrame frame;
  ASSERT_TRUE(host.Next(frame));
  EXPECT_EQ(frame.channel, 0);
  EXPECT_EQ(frame.controlType, kLinkPing);
  // A pong spelled out: length 2, channel 0, type 1.
  host.Write({0x00, 0x02, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(sim_.WaitForFrames(
      [](const std::vector<Frame>& f) { return !f.empty() && f.back().IsControl(kLinkPong); }, kWait));
  EXPECT_EQ(sim_.PongCount(), 1);
  const Frame pong = sim_.Frames().back();
  EXPECT_EQ(pong.bytes, (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x00, 0x00, 0x01}));

  // Periodic pings keep coming until turned off.
  sim_.SetAutoPing(50);
  EXPECT_TRUE(host.NextControl(kLinkPing));
  EXPECT_TRUE(host.NextControl(kLinkPing));
  sim_.SetAutoPing(0);
  // One ping by hand plus at least two periodic ones that the host has seen.
  EXPECT_GE(sim_.PingCount(), 3);
  // Answer every ping so that none counts as missing its pong.
  const int pings = sim_.PingCount();
  // Starts at 1 because one pong was sent above: 3 pings need 2 more. One too many would be a pong
  // without a ping and fail TearDown(). The count is taken after the periodic pings were turned
  // off, so that it stays put.
  for (int i = 1; i < pings; ++i) host.Control(kLinkPong);
  EXPECT_TRUE(WaitUntil([&] { return sim_.PongCount() == pings; }, kWait));
}

TEST_F(CameraSimulatorTest, DefaultAnswersAreFramedHttp) {
  sim_.SetProperty("wb", "manual");
  sim_.SetPanTilt(-120, 45);
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  struct Case {
    std::string target;
    std::string status;
    std::string contentType;
    std::vector<std::string> bodyHolds;
  };
  const Case cases[] = {
      {"/ctrl/get?k=iso", "HTTP/1.1 200 OK", "application/json",
       {"\"code\":0", "\"key\":\"iso\"", "\"value\":\"800\"", "\"opts\":["}},
      {"/ctrl/get?k=wb", "HTTP/1.1 200 OK", "application/json", {"\"value\":\"manual\""}},
      {"/ctrl/pt?action=query&detail=y", "HTTP/1.1 200 OK", "application/json",
       {"\"pan_pos\":-120", "\"tilt_pos\":45"}},
      {"/ctrl/preset?action=get_info&index=3", "HTTP/1.1 200 OK", "application/json",
       {"\"name\":\"preset 3\"", "\"unit\"", "\"speed\""}},
      {"/ctrl/nothing", "HTTP/1.1 404 Not Found", "application/json", {"\"code\":-1"}},
  };
  // All targets go over the same channel, which also shows that it stays usable after an answer,
  // the 404 included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = Exchange(host, Get(c.target));
    EXPECT_EQ(answer.substr(0, c.status.size()), c.status);
    EXPECT_NE(answer.find("Content-Type: " + c.contentType + "\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos);
    for (const std::string& piece : c.bodyHolds) {
      EXPECT_NE(Body(answer).find(piece), std::string::npos) << piece;
    }
  }
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ctrl/get?k=iso");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // The request spells the name "Host", so the lower-case lookup checks that case is ignored.
  EXPECT_EQ(requests[0].Header("host"), "127.0.0.1");
  EXPECT_EQ(requests[0].raw, Get("/ctrl/get?k=iso"));
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_FALSE(requests[0].tls);
}

TEST_F(CameraSimulatorTest, RequestsSplitAndJoinedInFramesAreAnsweredInOrder) {
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  // Two requests in one frame, then one split a byte at a time.
  host.Data(Get("/ctrl/get?k=iso") + Get("/ctrl/get?k=ev"));
  // Every byte travels in a frame of its own, so the simulator must assemble the request across
  // frames.
  for (char c : Get("/ctrl/get?k=zoom")) host.Data(std::string(1, c));
  std::string stream;
  int frames = 0;
  // AnswerComplete would stop at the first of the three answers, so the read goes on until the
  // last request's key shows up.
  ASSERT_TRUE(host.ReadStream(stream, frames, [](const std::string& s) {
    return s.find("\"key\":\"zoom\"") != std::string::npos;
  }));
  const size_t iso = stream.find("\"key\":\"iso\"");
  const size_t ev = stream.find("\"key\":\"ev\"");
  ASSERT_NE(iso, std::string::npos);
  ASSERT_NE(ev, std::string::npos);
  EXPECT_LT(iso, ev);
  EXPECT_LT(ev, stream.find("\"key\":\"zoom\""));
}

TEST_F(CameraSimulatorTest, ThumbnailIsSplitIntoFramesOfTheConfiguredSize) {
  struct Case {
    size_t frameSize, imageSize;
    // A lower bound from the body alone: 100000 / 1000 = 100 frames, and 1048576 / 65535 is just
    // over 16.
    int minFrames;
  };
  for (const Case& c : {Case{65535, 1 << 20, 16}, Case{1000, 100000, 100}}) {
    SCOPED_TRACE(c.frameSize);
    // Without this, the second case would find the first one's frames of up to 65535 bytes in
    // SentFrames() and fail its limit of 1000.
    sim_.ClearRecords();
    sim_.SetAnswerFrameSize(c.frameSize);
    sim_.SetThumbnailSize(c.imageSize);
    Host host(sim_.PortPath());
    ASSERT_TRUE(host.OpenChannel(80));
    int frames = 0;
    const std::string answer = Exchange(host, Get("/app_data/thm_0001.jpg"), &frames);
    EXPECT_NE(answer.find("Content-Type: image/jpeg\r\n"), std::string::npos);
    const std::string body = Body(answer);
    ASSERT_EQ(body.size(), c.imageSize);
    EXPECT_EQ(body, CameraSimulator::FakeJpeg("/app_data/thm_0001.jpg", c.imageSize));
    EXPECT_EQ(body.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(body.substr(body.size() - 2), "\xFF\xD9");
    EXPECT_GE(frames, c.minFrames);
    for (const Frame& f : sim_.SentFrames()) {
      EXPECT_LE(f.payloadLength, c.frameSize);
    }
    host.Control(kLinkCloseChannel, {1});
  }
  // Same size but different targets: the content must differ, so that a mixed-up thumbnail can be
  // noticed.
  EXPECT_NE(CameraSimulator::FakeJpeg("/app_data/thm_1.jpg", 64),
            CameraSimulator::FakeJpeg("/app_data/thm_2.jpg", 64));
}

TEST_F(CameraSimulatorTest, SecurityProbeAnswersFollowTheMode) {
  using Mode = CameraSimulator::ProbeMode;
  struct Case {
    Mode mode;
    const char* status;  // nullptr: no answer
    const char* holds;
  };
  const Case cases[] = {
      {Mode::HttpsOn, "HTTP/1.1 200 ", "{\"key\":\"https_on\",\"value\":\"on\"}"},
      {Mode::HttpsOff, "HTTP/1.1 200 ", "{\"key\":\"https_on\",\"value\":\"off\"}"},
      {Mode::NotFound, "HTTP/1.1 404 ", "\"code\":-1"},
      {Mode::Redirect307, "HTTP/1.1 307 ", "\r\nLocation: https://"},
      {Mode::Silent, nullptr, nullptr},
  };
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    sim_.SetSecurityProbeMode(c.mode);
    host.Data(Get("/ctrl/getbatch?catalog=security"));
    std::string stream;
    int frames = 0;
    if (c.status == nullptr) {
      HostFrame frame;
      // No frame of any kind may arrive here, so this relies on periodic pings being off.
      EXPECT_FALSE(host.Next(frame, 500ms));
      continue;
    }
    ASSERT_TRUE(host.ReadStream(stream, frames, AnswerComplete));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(stream.rfind(c.status, 0), 0u) << stream;
    EXPECT_NE(stream.find(c.holds), std::string::npos) << stream;
  }
}

TEST_F(CameraSimulatorTest, OverridesAndResponderReplaceDefaults) {
  sim_.SetResponse("/ctrl/get?k=iso", CameraSimulator::MakeAnswer(200, "OK", "text/plain", "fixed"));
  sim_.SetResponder([&](const CameraSimulator::ReceivedRequest& r) -> std::optional<std::string> {
    if (r.target == "/quiet") return std::nullopt;
    if (r.target == "/endless") {
      // Announces 100 bytes but carries 3, so a reader that trusts the length keeps waiting.
      return CameraSimulator::MakeAnswer(200, "OK", "text/plain", "abc", "", 100);
    }
    return sim_.DefaultAnswer(r);  // the responder may call back into the simulator
  });
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  // The responder would give the default answer for this target, so "fixed" shows that the
  // override is tried first.
  EXPECT_EQ(Body(Exchange(host, Get("/ctrl/get?k=iso"))), "fixed");
  EXPECT_NE(Exchange(host, Get("/ctrl/get?k=ev")).find("\"key\":\"ev\""), std::string::npos);
  host.Data(Get("/quiet"));
  HostFrame frame;
  EXPECT_FALSE(host.Next(frame, 300ms));
  host.Data(Get("/endless"));
  // Reads a single frame, because AnswerComplete would never hold for this answer. At the default
  // frame size, header and body fit into one.
  ASSERT_TRUE(host.Next(frame));
  EXPECT_NE(frame.payload.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(Body(frame.payload), "abc");
}

TEST_F(CameraSimulatorTest, DelayedAnswersDieWithTheirChannel) {
  sim_.SetAnswerDelay(300);
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  // Started after the channel is open, so the handshake does not count towards the delay.
  const auto start = Clock::now();
  Exchange(host, Get("/ctrl/get?k=iso"));
  EXPECT_GE(Clock::now() - start, 250ms);

  host.Data(Get("/ctrl/get?k=ev"));
  // The request must have arrived before the channel goes down. Otherwise its data could reach a
  // closed channel, be recorded as unexpected, and leave no delayed answer to test.
  ASSERT_TRUE(sim_.WaitForRequests(2, kWait));
  sim_.SendChannelDown();
  EXPECT_TRUE(host.NextControl(kLinkChannelDown));
  HostFrame frame;
  // 600 ms is twice the answer delay, long enough for a leftover answer to show.
  EXPECT_FALSE(host.Next(frame, 600ms)) << "answer sent after channel down";
}

TEST_F(CameraSimulatorTest, CloseChannelDropsAHalfReceivedRequest) {
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(80));
  // Stops inside a header name. If these bytes survived the close, the next request would be glued
  // to "Ho".
  host.Data("GET /ctrl/get?k=iso HTTP/1.1\r\nHo");
  host.Control(kLinkCloseChannel, {1});
  ASSERT_TRUE(host.OpenChannel(80));
  const std::string answer = Exchange(host, Get("/ctrl/get?k=ev"));
  EXPECT_NE(answer.find("\"key\":\"ev\""), std::string::npos);
  // Only the complete request is recorded.
  ASSERT_EQ(sim_.Requests().size(), 1u);
  EXPECT_EQ(sim_.CloseChannelCount(), 1);
}

TEST_F(CameraSimulatorTest, BadHostFramesAreRecordedAsUnexpected) {
  expectClean_ = false;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each entry is a whole frame: two bytes of length, two of channel, then the payload, high byte
  // first. In "port 8080" the last pair is 0x1F90 = 8080; "short control" has one payload byte
  // where a type needs two.
  const Case cases[] = {
      {"short control", {0x00, 0x01, 0x00, 0x00, 0x00}},
      {"ping from host", {0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {"unknown type", {0x00, 0x02, 0x00, 0x00, 0x00, 0x09}},
      {"pong without ping", {0x00, 0x02, 0x00, 0x00, 0x00, 0x01}},
      {"new channel 2", {0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x50}},
      {"port 8080", {0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x1F, 0x90}},
      {"channel 7", {0x00, 0x01, 0x00, 0x07, 0x41}},
      {"data while down", {0x00, 0x01, 0x00, 0x01, 0x41}},
  };
  Host host(sim_.PortPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sim_.UnexpectedFrames().size();
    // Write() sends the bytes untouched, whereas Control() and Data() build the header themselves.
    host.Write(c.bytes);
    // Waiting for exactly one new entry before the next frame ties each entry to its case.
    EXPECT_TRUE(WaitUntil([&] { return sim_.UnexpectedFrames().size() == before + 1; }, kWait));
  }
  // Garbage HTTP is answered 400 and the simulator keeps serving.
  ASSERT_TRUE(host.OpenChannel(80));
  std::string stream;
  int frames = 0;
  // The blank line ends the header, so the simulator has a whole request to reject rather than
  // waiting for more.
  host.Data("\x01\x02 nonsense\r\n\r\n");
  ASSERT_TRUE(host.ReadStream(stream, frames, AnswerComplete));
  EXPECT_EQ(stream.rfind("HTTP/1.1 400 ", 0), 0u);
  stream.clear();
  EXPECT_NE(Exchange(host, Get("/ctrl/get?k=iso")).find("\"key\":\"iso\""), std::string::npos);
}

TEST_F(CameraSimulatorTest, ClosePtyHangsUpTheHost) {
  Host host(sim_.PortPath());
  sim_.ClosePty();
  pollfd p{host.Fd(), POLLIN, 0};
  // poll reports POLLHUP even though only POLLIN was asked for.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  uint8_t byte = 0;
  // Accepts both end of file (0) and a read error (-1).
  EXPECT_LE(read(host.Fd(), &byte, 1), 0);
}

// A plain OpenSSL client over memory BIOs whose records travel as link frames.
class TlsHost {
 public:
  explicit TlsHost(Host& host) : host_(host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The server certificate is checked against the test CA, so a handshake succeeds only with a
    // chain that leads to it.
    SSL_CTX_load_verify_locations(ctx_, GetTestCertificates().caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so the destructor must not free them
    // separately.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_tlsext_host_name(ssl_, "camera.local");
    // Also requires the certificate to be valid for this name; the call above merely sends the
    // name to the server.
    SSL_set1_host(ssl_, "camera.local");
    SSL_set_connect_state(ssl_);
  }
  ~TlsHost() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Handshake() {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      const int rc = SSL_do_handshake(ssl_);
      // Flushed before the result is examined: a step that wants input may have produced records
      // the server is waiting for, and the final step leaves the client's last message in out_.
      Flush();
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !Pull()) return false;
    }
    return false;
  }
  void Send(const std::string& text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    Flush();
  }
  bool ReadAnswer(std::string& answer) {
    char buffer[16384];
    // SSL_read is repeated until it wants more input, since one link frame can hold several TLS
    // records.
    while (!AnswerComplete(answer)) {
      const int n = SSL_read(ssl_, buffer, sizeof(buffer));
      if (n > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // Reading can itself produce output, such as the reply to a key update. It has to leave
      // before Pull() waits for the server.
      Flush();
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Pull()) return false;
    }
    return true;
  }

 private:
  // Moves all pending TLS output to channel 1. Data() splits it with no regard to record borders,
  // which TLS permits.
  void Flush() {
    char buffer[16384];
    std::string bytes;
    int n;
    while ((n = BIO_read(out_, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(n));
    if (!bytes.empty()) host_.Data(bytes);
  }
  // Feeds one channel-1 frame to OpenSSL, skipping other control frames such as pings. Returns
  // false on a time-out, a hang-up or channel down.
  bool Pull() {
    HostFrame frame;
    do {
      // A channel that goes down ends the connection.
      if (!host_.Next(frame) || (frame.channel == 0 && frame.controlType == kLinkChannelDown)) {
        return false;
      }
    } while (frame.channel != 1);
    BIO_write(in_, frame.payload.data(), static_cast<int>(frame.payload.size()));
    return true;
  }

  // Not owned: the Host must outlive this object, so tests declare it first.
  Host& host_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

TEST_F(CameraSimulatorTest, Port443CarriesHttpInsideTls) {
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(443));
  TlsHost tls(host);
  ASSERT_TRUE(tls.Handshake());
  // In TLS 1.3 the client finishes before the server has processed its last message, so the server
  // side is waited for.
  EXPECT_TRUE(WaitUntil([&] { return sim_.TlsHandshakeDone(); }, kWait));
  tls.Send(Get("/ctrl/get?k=iso"));
  std::string answer;
  ASSERT_TRUE(tls.ReadAnswer(answer));
  EXPECT_NE(Body(answer).find("\"value\":\"800\""), std::string::npos);
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[0].port, 443);
  EXPECT_TRUE(sim_.TlsErrors().empty());
}

TEST_F(CameraSimulatorTest, ChannelGoesDownOnTlsHelloWhenAsked) {
  sim_.SetChannelDownOnTlsHello(true);
  Host host(sim_.PortPath());
  ASSERT_TRUE(host.OpenChannel(443));
  TlsHost tls(host);
  // Pull() sees the channel-down message and gives up, which ends the handshake without waiting
  // for the time-out.
  EXPECT_FALSE(tls.Handshake());
  EXPECT_FALSE(sim_.ChannelIsUp());
  EXPECT_TRUE(sim_.WaitForFrames(
      [](const std::vector<Frame>& f) { return !f.empty() && f.back().channel == 1; }, kWait));
  const auto sent = sim_.SentFrames();
  ASSERT_FALSE(sent.empty());
  // Channel down must be the last frame sent, so no TLS record followed it.
  EXPECT_TRUE(sent.back().IsControl(kLinkChannelDown));
}

}  // namespace

// The bridge client against the simulated camera on a real pseudo-terminal:
// handshake, reconnects, requests on the wire, answer pairing and the bounds
// on what the camera can make the client hold. Events are read back from the
// diagnostic log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/serial_http_client.h"
#include "bridge/serial_port.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/outside_text.h"
#include "tests/support/serial_http_client_test_peer.h"
#include "tests/support/wait_until.h"


namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Sim = CameraSimulator;
using Peer = SerialHttpClientTestPeer;
using Response = SerialHttpClient::HttpResponse;
using namespace bridge_test;
using test_support::WaitUntil;

// Takes ints so that frames can be written as plain number lists. Each value is cut to its low 8
// bits, so it has to lie in 0 to 255 to come out as written.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Builds the exact text the client is expected to send. Without a body there is no Content-Length
// line, and the fixed parts add up to 58 bytes, so the 15-byte path "/ctrl/get?k=iso" gives 73. A
// body adds its length line and its own bytes.
std::string RequestText(const std::string& path, const std::string& body = "") {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// An explicit http endpoint: no scheme probe runs on link-up.
SerialHttpClient::EndpointConfig HttpEndpoint() {
  return Endpoint(SerialHttpClient::Scheme::Http, "127.0.0.1", 80);
}

class SerialHttpClientTest : public BridgeLogTest {
 protected:
  SerialHttpClientTest() : BridgeLogTest("vantrel_client") {}

  // An explicit http endpoint: no scheme probe runs on link-up.
  static void UseHttp(SerialHttpClient& client) {
    SerialHttpClient::EndpointConfig endpoint;
    endpoint.scheme = SerialHttpClient::Scheme::Http;
    endpoint.host = "127.0.0.1";
    endpoint.targetPort = 80;
    client.SetEndpoint(endpoint);
  }

  // The endpoint is set before Start because the reader's first new-channel message already
  // carries the target port. A failed ASSERT leaves only this helper, and the calling test runs
  // on. On return the link is up, but the last handshake events may not be in the log yet.
  void StartLinked(SerialHttpClient& client, Sim& sim) {
    UseHttp(client);
    sim.Start();
    client.Start(sim.PortPath(), 115200);
    ASSERT_TRUE(WaitUntil([&] { return client.IsLinkUp(); }, 5000ms));
  }

  // The callback goes in before the client starts, so no answer can arrive ahead of it.
  void StartLinked(SerialHttpClient& client, Sim& sim, Answers& answers) {
    client.SetResponseCallback(answers.Callback());
    StartLinked(client, sim);
  }

  // Selects by channel number alone and keeps the order of the simulator's record, so index 0 is
  // the earliest match. The result is a copy and does not grow with later traffic.
  static std::vector<Sim::FrameRecord> HostFrames(const Sim& sim, uint16_t channel) {
    std::vector<Sim::FrameRecord> out;
    for (const auto& frame : sim.Frames()) {
      if (frame.channel == channel) out.push_back(frame);
    }
    return out;
  }

  // Does the same for control messages, picked by their type.
  static std::vector<Sim::FrameRecord> HostControl(const Sim& sim, uint16_t type) {
    std::vector<Sim::FrameRecord> out;
    for (const auto& frame : sim.Frames()) {
      if (frame.IsControl(type)) out.push_back(frame);
    }
    return out;
  }
};

// ---- lifecycle and handshake ----------------------------------------------

TEST_F(SerialHttpClientTest, HandshakeAndStopWriteTheirEventsAndFramesInOrder) {
  Sim sim;
  {
    // The inner scope destroys the client before the log and the frames are read, so nothing is
    // added to them during the checks. The simulator is declared outside and outlives the client.
    SerialHttpClient client;
    StartLinked(client, sim);
    // IsLinkUp turns true a little before this event is written. Stopping at once could put
    // client_stop_begin ahead of it and upset the order checked below.
    ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 2000ms));
    client.Stop();
    EXPECT_FALSE(client.IsLinkUp());
    EXPECT_FALSE(client.IsRunning());
  }

  const std::vector<std::string> expected = {
      "client_start",      "reader_thread_start", "port_open_try",      "handshake_send_new_channel",
      "create_new_channel", "wait_linkup_begin",  "link_state",         "wait_linkup_ok",
      "client_stop_begin", "reader_thread_stop",  "client_stop_done"};
  std::vector<std::string> names = EventNames();
  // Events outside the expected list are removed first, so the check covers the order of the
  // listed ones and does not break when another event is logged between them.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) {
                               return std::find(expected.begin(), expected.end(), n) ==
                                      expected.end();
                             }),
              names.end());
  // The destructor's own Stop adds a second begin/done pair.
  ASSERT_GE(names.size(), expected.size());
  // Compares just the leading part, as long as expected. The size check above keeps begin() +
  // expected.size() inside the vector.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + expected.size()), expected);

  EXPECT_EQ(EventsNamed("client_start")[0].fields, "port=" + sim.PortPath() + " baud=115200");
  EXPECT_EQ(EventsNamed("port_open_try")[0].fields, "port=" + sim.PortPath());
  EXPECT_EQ(EventsNamed("create_new_channel")[0].fields,
            "len=10 kChannelId=1 targetPort=80 tlsVerifyPeer=1");
  EXPECT_EQ(EventsNamed("wait_linkup_begin")[0].fields, "wait_ms=1000");
  EXPECT_EQ(EventsNamed("link_state")[0].fields, "state=up channel_id=1");
  EXPECT_TRUE(EventsNamed("client_stop_begin")[0].fields.empty());

  const auto newChannels = HostControl(sim, kLinkNewChannel);
  ASSERT_EQ(newChannels.size(), 1u);
  // A frame starts with a two-byte length and a two-byte channel, high byte first, and the length
  // leaves out these four bytes. Here 0,6 is the length, 0,0 the control channel, 0,2 the message
  // type, 0,1 the channel to open and 0,0x50 port 80. That makes the 10 bytes logged as len=10.
  EXPECT_EQ(newChannels[0].bytes, Bytes({0, 6, 0, 0, 0, 2, 0, 1, 0, 0x50}));
  const auto closes = HostControl(sim, kLinkCloseChannel);
  ASSERT_EQ(closes.size(), 1u);
  // Four payload bytes: type 3 and channel 1. There is a single such frame although Stop ran
  // twice, once by the call and once in the destructor.
  EXPECT_EQ(closes[0].bytes, Bytes({0, 4, 0, 0, 0, 3, 0, 1}));
  EXPECT_TRUE(sim.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTest, MissingPortIsRetriedAfterEachRetryDelayUntilStop) {
  const std::string missing = "/nonexistent-vantrel-dir/ttyCAM0";
  SerialHttpClient client;
  // Reads the default before SetTimings replaces it; the rest of the test runs with the shorter
  // delay.
  EXPECT_EQ(client.GetTimings().openRetryDelayMs, 2000);  // the service's spacing
  const SerialHttpClient::Timings timings = FastTimings();
  client.SetTimings(timings);
  const auto delay = std::chrono::milliseconds(timings.openRetryDelayMs);
  UseHttp(client);
  EXPECT_TRUE(client.Start(missing, 115200));
  // Three failures give at least two gaps to measure.
  ASSERT_TRUE(WaitForEvent("port_open_failed", 8000ms, 3));
  client.Stop();

  const auto failures = EventsNamed("port_open_failed");
  const auto tries = EventsNamed("port_open_try");
  EXPECT_EQ(failures[0].fields, "port=" + missing);
  EXPECT_EQ(tries[0].fields, "port=" + missing);
  for (size_t i = 1; i < failures.size(); ++i) {
    // Log times have millisecond resolution.
    EXPECT_GE(failures[i].msOfDay - failures[i - 1].msOfDay, delay.count() - 10) << i;
    // The upper bound has two seconds of slack for a loaded machine, while the lower one is the
    // real rule: no retry before its delay is over.
    EXPECT_LE(failures[i].msOfDay - failures[i - 1].msOfDay, delay.count() + 2000) << i;
  }
  EXPECT_TRUE(EventsNamed("link_state").empty());

  const size_t triesAtStop = tries.size();
  // A reader that had survived Stop would have made further tries within three delays, so an
  // unchanged count shows that the retry loop has ended.
  std::this_thread::sleep_for(3 * delay);
  EXPECT_EQ(EventsNamed("port_open_try").size(), triesAtStop);
}

// A port name comes from "register" and reaches the log with each open.
TEST_F(SerialHttpClientTest, PortNamesInEventsCannotForgeOrDriveLogLines) {
  for (const test_support::OutsideText& text : test_support::OutsideTexts()) {
    SCOPED_TRACE(text.name);
    const std::string port = "/nonexistent-vantrel-dir/" + text.bytes;
    {
      // The client lives in its own scope and is gone before the log is read, so the lines checked
      // below are complete.
      SerialHttpClient client;
      client.SetTimings(FastTimings());
      UseHttp(client);
      EXPECT_TRUE(client.Start(port, 115200));
      ASSERT_TRUE(WaitForEvent("port_open_failed", 8000ms, 1));
    }
    const std::vector<std::string> texts = LogTexts();
    for (const std::string& line : texts) {
      LogLine parsed;
      EXPECT_TRUE(ParseLogLine(line, parsed)) << line;
      // RawByteIn gives an empty string when it finds nothing to complain about, so a failure
      // prints the offending byte next to the line.
      EXPECT_EQ("", test_support::RawByteIn(line)) << line;
    }
    const std::vector<std::string> names = EventNames();
    // An event of this name could only get here if a port text had managed to end its own line and
    // begin another that parses.
    EXPECT_EQ(std::count(names.begin(), names.end(), "forged"), 0);
    for (const char* name : {"client_start", "port_open_try", "port_open_failed"}) {
      const std::vector<Event> events = EventsNamed(name);
      ASSERT_FALSE(events.empty()) << name;
      // rfind with position 0 tests for a prefix without searching the rest of the string. What
      // follows the prefix may be escaped and is compared only for texts that need no escaping.
      EXPECT_EQ(events[0].fields.rfind("port=/nonexistent-vantrel-dir/", 0), 0u) << events[0].fields;
      if (test_support::RawByteIn(text.bytes).empty()) {
        // The 5 is the length of "port=". Escaping must leave harmless names alone, so the log
        // still shows the name that was registered.
        EXPECT_EQ(events[0].fields.substr(0, 5 + port.size()), "port=" + port);  // shown as it is
      }
    }
    // Starts each text with an empty log, so events[0] belongs to the current port name and not to
    // an earlier one.
    RestartLog();
  }
}

TEST_F(SerialHttpClientTest, StopDoesNotWaitOutTheOpenRetryPause) {
  // With the service's 2000 ms retry pause, a camera that is not plugged in
  // must not hold up a device switch or the service's stop for that long.
  SerialHttpClient client;
  // The timings are left at their defaults on purpose: with FastTimings the retry pause would be
  // short and the limit below would prove nothing.
  UseHttp(client);
  EXPECT_TRUE(client.Start("/nonexistent-vantrel-dir/ttyCAM0", 115200));
  ASSERT_TRUE(WaitForEvent("port_open_failed", 8000ms, 1));
  const auto begin = std::chrono::steady_clock::now();
  client.Stop();
  // The stop comes soon after the failed open, with nearly the whole 2000 ms pause still ahead.
  // Finishing within 1500 ms therefore means that the pause was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  EXPECT_FALSE(client.IsRunning());
}

TEST_F(SerialHttpClientTest, StopWhileTheOpenIsRetriedDoesNotWaitOutARead) {
  // The port is held by another program; it lets go just after the stop, so
  // the reader's next open try succeeds after Stop found no port to close.
  Sim sim;  // not started: a camera that sends nothing, so a read runs its whole time-out
  SerialPort holder;
  // While this handle is open the client's tries on the same path fail, which keeps its reader
  // inside the open for as long as the test needs.
  ASSERT_TRUE(holder.Open(sim.PortPath(), 115200));
  SerialHttpClient client;
  EXPECT_EQ(client.GetTimings().readTimeoutMs, 5000);
  UseHttp(client);
  ASSERT_TRUE(client.Start(sim.PortPath(), 115200));
  ASSERT_TRUE(WaitForEvent("port_open_try", 5000ms));
  std::this_thread::sleep_for(50ms);  // inside the open's tries, 200 ms apart

  const auto begin = Clock::now();
  std::thread stopper([&] { client.Stop(); });
  // Together with the 50 ms above, the port is released about 150 ms after the first try. The next
  // try, at about 200 ms, finds it free while Stop is already waiting for the reader.
  std::this_thread::sleep_for(100ms);
  holder.Close();
  stopper.join();
  // The limit lies well under the 5000 ms read time-out. A reader that went on to read from the
  // silent port would hold up the join for that long.
  EXPECT_LT(Clock::now() - begin, 2500ms);
  EXPECT_FALSE(client.IsRunning());
  // The case needs the open to have succeeded after the stop.
  EXPECT_TRUE(EventsNamed("port_open_failed").empty());
  // Opening the port again works only if the client closed the handle it obtained after the stop
  // had begun.
  ASSERT_TRUE(holder.Open(sim.PortPath(), 115200)) << "the stopped client still holds the port";
}

TEST_F(SerialHttpClientTest, StartWithSameArgumentsChangesNothingAndOtherPortRestarts) {
  Sim first;
  Sim second;
  SerialHttpClient client;
  StartLinked(client, first);
  // The link is up before its last handshake lines are written.
  ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 2000ms));
  // The thread id tells a kept reader from a restarted one, which the link state alone could not
  // show.
  const std::thread::id reader = Peer::ReaderId(client);
  const size_t linesBefore = Lines().size();

  EXPECT_TRUE(client.Start(first.PortPath(), 115200));
  EXPECT_EQ(Peer::ReaderId(client), reader);
  // No line at all may be added: a repeated Start with the same port and speed is not even logged.
  EXPECT_EQ(Lines().size(), linesBefore);
  EXPECT_TRUE(client.IsLinkUp());

  second.Start();
  // A different port makes Start stop the running reader first and then start a new one, so the
  // caller needs no Stop of its own. The event order below shows it: stop begin, stop done, then
  // the second client_start.
  EXPECT_TRUE(client.Start(second.PortPath(), 115200));
  ASSERT_TRUE(WaitUntil([&] { return client.IsLinkUp(); }, 5000ms));

  std::vector<std::string> tail;
  for (const Event& e : Events()) {
    if (e.name == "client_stop_begin" || e.name == "client_stop_done" || e.name == "client_start" ||
        e.name == "reader_thread_start") {
      // Fields are kept for client_start alone, since its port tells the two starts apart.
      tail.push_back(e.name + (e.name == "client_start" ? " " + e.fields : ""));
    }
  }
  const std::vector<std::string> expected = {
      "client_start port=" + first.PortPath() + " baud=115200", "reader_thread_start",
      "client_stop_begin", "client_stop_done",
      "client_start port=" + second.PortPath() + " baud=115200", "reader_thread_start"};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(HostControl(first, kLinkCloseChannel).size(), 1u);
  EXPECT_EQ(HostControl(second, kLinkNewChannel).size(), 1u);
}

TEST_F(SerialHttpClientTest, StopOnTheReaderThreadIsRefused) {
  Link link;
  // Written on the reader thread and read on the test's, hence atomic. 0 means no exception so
  // far, 1 the expected error code and 2 some other system error. If Stop returned normally the
  // value would stay 0 and the wait below would time out.
  std::atomic<int> refusal{0};
  // The response callback runs on the reader thread, so Stop called in it would have to join the
  // thread it is running on. That is refused with resource_deadlock_would_occur and does not hang.
  link.client.SetResponseCallback([&](Response&&) {
    try {
      link.client.Stop();
    } catch (const std::system_error& error) {
      refusal = error.code() == std::errc::resource_deadlock_would_occur ? 1 : 2;
    }
  });
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  // 202 says that the request was written and its path queued. The answer comes later through the
  // callback.
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_TRUE(WaitUntil([&] { return refusal.load() != 0; }, 5000ms));
  EXPECT_EQ(refusal.load(), 1);
  link.client.Stop();  // from this thread the join goes through
  EXPECT_FALSE(link.client.IsRunning());
  // The refused Stop must not have ended the reader; its one stop event belongs to the call from
  // the test's thread.
  EXPECT_EQ(EventsNamed("reader_thread_stop").size(), 1u);
}

TEST_F(SerialHttpClientTest, DestructionOnTheReaderThreadIsRefused) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a bare fork, which matters here because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer's callback deletes the client on its own reader thread, and the process must end
  // with the message given below. The sleep keeps the child alive until the answer arrives; if it
  // ran out, the block would end normally and the check would fail.
  EXPECT_DEATH(
      {
        Sim sim;
        auto* client = new SerialHttpClient;
        client->SetResponseCallback([client](Response&&) { delete client; });
        StartLinked(*client, sim);
        client->SendRequest("GET", "/ctrl/get?k=iso", "", 0);
        std::this_thread::sleep_for(10s);
      },
      "SerialHttpClient destroyed on its own reader thread");
}

TEST_F(SerialHttpClientTest, StopFromAnotherThreadEndsABlockedRead) {
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  // The reader now waits in a read of up to 5000 ms on a silent camera.
  std::this_thread::sleep_for(300ms);
  const auto begin = Clock::now();
  link.client.Stop();
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 100ms);  // the close-channel pause
  // Far less than the 5000 ms of the pending read, so Stop must have ended that read itself.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(EventsNamed("reader_thread_stop").size(), 1u);
  // A read that Stop interrupts must not be reported as a failure of the port.
  EXPECT_TRUE(EventsNamed("read_error_close_port").empty());
}

TEST_F(SerialHttpClientTest, RestartReadsTheNewPortFromAFrameBoundary) {
  Sim first;
  Sim second;
  SerialHttpClient client;
  StartLinked(client, first);
  client.Stop();
  // The start of an unfinished frame, as if the old port stopped mid-frame.
  Peer::OnSerialBytes(client, Bytes({0x00, 0x40, 0x00}));
  // Three bytes are less than a frame header, so they stay in the buffer. Had Start kept them, the
  // next byte would complete a header announcing 0x40 = 64 payload bytes. The new camera's 8-byte
  // channel-up frame would vanish into that payload, and the link would stay down.
  ASSERT_EQ(Peer::LinkBufferSize(client), 3u);

  second.Start();
  client.Start(second.PortPath(), 115200);
  // Start returns before the handshake is done, so a request made at once still meets a link that
  // is down and gets 203.
  EXPECT_EQ(client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 203);
  ASSERT_TRUE(WaitUntil([&] { return client.IsLinkUp(); }, 5000ms));
  EXPECT_TRUE(second.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTest, AChannelUpCrossingTheStopLeavesTheClientWithoutLink) {
  Sim sim;
  // The camera reports the channel up while the host is closing it, as its
  // answer to a new-channel message sent just before the stop would.
  sim.SetFrameObserver([&sim](const Sim::FrameRecord& f) {
    // The observer reacts to the host's close message, so the channel-up is sent while Stop is
    // still under way.
    if (f.fromHost && f.IsControl(kLinkCloseChannel)) sim.SendChannelUp();
  });
  SerialHttpClient client;
  StartLinked(client, sim);
  client.Stop();
  // The late channel-up must not raise the link of a stopped client, or the next request would be
  // sent to a closed port and not be answered with 203.
  EXPECT_FALSE(client.IsLinkUp());
  EXPECT_EQ(client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 203);
}

TEST_F(SerialHttpClientTest, PingIsAnsweredWithExactlyOnePong) {
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  link.sim.SendPing();
  // Waits for the frame at the simulator, because the log event checked further down may be
  // written after the frame has gone out.
  ASSERT_TRUE(link.sim.WaitForFrames(
      [](const std::vector<Sim::FrameRecord>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const Sim::FrameRecord& f) { return f.IsControl(kLinkPong); });
      },
      3000ms));
  const auto pongs = HostControl(link.sim, kLinkPong);
  ASSERT_EQ(pongs.size(), 1u);
  // A length of 2 on channel 0, then type 1: six bytes in all, the figure logged as pong_bytes.
  EXPECT_EQ(pongs[0].bytes, Bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(WaitForEvent("ctrl_ping_pong", 1000ms));
  EXPECT_EQ(EventsNamed("ctrl_ping_pong")[0].fields, "pong_bytes=6");
  EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTest, ChannelNeverUpRetriesTheHandshakeWithItsSpacings) {
  Sim sim;
  sim.SetChannelUpPolicy(Sim::ChannelUp::Never);
  // Pings keep the reader's passes short, so the loop's retries come at
  // their minimum spacing instead of once per read.
  sim.SetAutoPing(50);
  SerialHttpClient client;
  const SerialHttpClient::Timings timings = FastTimings();
  client.SetTimings(timings);
  UseHttp(client);
  sim.Start();
  client.Start(sim.PortPath(), 115200);
  ASSERT_TRUE(WaitForEvent("handshake_retry_sent", 5000ms));
  // The handshake's two new-channel messages and three retries of the loop.
  ASSERT_TRUE(sim.WaitForFrames(
      [](const std::vector<Sim::FrameRecord>& frames) {
        return std::count_if(frames.begin(), frames.end(), [](const Sim::FrameRecord& f) {
                 return f.IsControl(kLinkNewChannel);
               }) >= 5;
      },
      10000ms));
  client.Stop();

  // One time-out event each, although at least five new-channel messages were sent: the retries of
  // the loop do not log the handshake's time-outs again.
  EXPECT_EQ(EventsNamed("wait_linkup_timeout").size(), 1u);
  EXPECT_EQ(EventsNamed("wait_linkup_timeout")[0].fields,
            "wait_ms=" + std::to_string(timings.linkUpWaitMs));
  EXPECT_EQ(EventsNamed("handshake_timeout").size(), 1u);
  EXPECT_FALSE(client.IsLinkUp());

  // On the wire: new channel, close channel, new channel, then the retries.
  std::vector<Sim::FrameRecord> control;
  for (const auto& f : sim.Frames()) {
    if (f.IsControl(kLinkNewChannel) || f.IsControl(kLinkCloseChannel)) control.push_back(f);
  }
  // Five new-channel messages and the close between the first two make at least six entries; Stop
  // may add a close at the end.
  ASSERT_GE(control.size(), 6u);
  EXPECT_EQ(control[0].controlType, kLinkNewChannel);
  EXPECT_EQ(control[1].controlType, kLinkCloseChannel);
  EXPECT_EQ(control[2].controlType, kLinkNewChannel);
  // Lower bounds, less a little for the simulator's read jitter: the link-up
  // wait, the pause after the close, and the spacing of the loop's retries
  // (the first retry may come early: the retry stamp is process-wide).
  const auto ms = [](int32_t value) { return std::chrono::milliseconds(value); };
  EXPECT_GE(control[1].at - control[0].at, ms(timings.linkUpWaitMs) - 20ms);
  EXPECT_GE(control[2].at - control[1].at, ms(timings.handshakeRetryPauseMs) - 10ms);
  // Entry 3 is the first retry of the loop, so the first gap that is certain to be spaced is the
  // one from entry 3 to entry 4. The type check ends the loop at the close message that Stop
  // sends.
  for (size_t i = 4; i < control.size() && control[i].controlType == kLinkNewChannel; ++i) {
    EXPECT_GE(control[i].at - control[i - 1].at, ms(timings.handshakeRetrySpacingMs) - 20ms) << i;
  }
}

TEST_F(SerialHttpClientTest, RequestWhileLinkDownAsksForOneReconnectPerWindow) {
  Sim sim;
  sim.SetChannelUpPolicy(Sim::ChannelUp::Never);
  SerialHttpClient client;
  UseHttp(client);
  sim.Start();
  client.Start(sim.PortPath(), 115200);
  // From here the reader is waiting for a channel-up that never comes, so the requests below meet
  // an open port with its link down.
  ASSERT_TRUE(WaitForEvent("wait_linkup_begin", 3000ms));

  // A request on a down link is not queued for later. It comes back at once with 203 and its own
  // path, and asks for a reconnect on the way.
  const Response first = client.SendRequest("GET", "/ctrl/get?k=iso", "", 0);
  EXPECT_EQ(first.status, 203);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, "Camera is reconnecting");
  EXPECT_EQ(first.path, "/ctrl/get?k=iso");
  // The pause gives since_last_ms a known lower bound of 300 for the second request.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.SendRequest("GET", "/ctrl/get?k=wb", "", 0).status, 203);
  // The window is kept per cause: this one is not suppressed even though a reconnect for another
  // cause was asked for moments before.
  client.RequestReconnect(SerialHttpClient::kReconnectCauseTlsChanged);

  const auto requests = EventsNamed("reconnect_requested");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].fields, "reconnect_cause=request_when_linkdown reconnect_suppressed=0");
  const std::string prefix = "reconnect_cause=request_when_linkdown reconnect_suppressed=1 since_last_ms=";
  ASSERT_EQ(requests[1].fields.rfind(prefix, 0), 0u) << requests[1].fields;
  // The number has no fixed value, so the text before it is compared exactly and the number itself
  // against a range.
  const long sinceLast = std::stol(requests[1].fields.substr(prefix.size()));
  EXPECT_GE(sinceLast, 300);
  EXPECT_LT(sinceLast, 10000);
  EXPECT_EQ(requests[2].fields, "reconnect_cause=network_tls_changed reconnect_suppressed=0");

  // A refused request leaves nothing behind, neither a queue entry that a later answer could be
  // paired with nor a frame on the data channel.
  EXPECT_EQ(Peer::PathQueueSize(client), 0u);
  EXPECT_TRUE(HostFrames(sim, 1).empty());
}

TEST_F(SerialHttpClientTest, ReconnectAskedForWhileLinkIsUpIsSkipped) {
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  // This cause means that a request found the link down. With the link up again its reason is
  // gone, so the reader drops it when it next looks.
  link.client.RequestReconnect(SerialHttpClient::kReconnectCauseRequestWhenLinkDown);
  link.sim.SendPing();  // ends the reader's read, so the next pass looks at the request
  ASSERT_TRUE(WaitForEvent("reconnect_skipped", 3000ms));
  EXPECT_EQ(EventsNamed("reconnect_skipped")[0].fields,
            "reconnect_cause=request_when_linkdown reconnect_suppressed=1 reason=link_restored");
  EXPECT_TRUE(link.client.IsLinkUp());
  EXPECT_EQ(HostControl(link.sim, kLinkCloseChannel).size(), 0u);
  // A single open try and no close message show that the running connection was left alone.
  EXPECT_EQ(EventsNamed("port_open_try").size(), 1u);
}

TEST_F(SerialHttpClientTest, HonouredReconnectReopensThePortWithAFullHandshake) {
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  // Unlike a request that met a down link, a changed TLS setting is acted on while the link is up,
  // since it needs a new connection to take effect.
  link.client.RequestReconnect(SerialHttpClient::kReconnectCauseTlsChanged);
  link.sim.SendPing();
  // The count is 2 because the first wait_linkup_ok belongs to the start of the link.
  ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 5000ms, 2));
  EXPECT_TRUE(link.client.IsLinkUp());
  EXPECT_EQ(HostControl(link.sim, kLinkCloseChannel).size(), 1u);
  EXPECT_EQ(HostControl(link.sim, kLinkNewChannel).size(), 2u);
  EXPECT_EQ(EventsNamed("port_open_try").size(), 2u);
}

// Five silent reads of 5000 ms with a request waiting: about 25 s.
TEST_F(SerialHttpClientTest, SilentCameraWithARequestWaitingForcesAReconnect) {
  Link link;
  // An empty optional makes the simulator take the request and send no answer, so the path stays
  // queued while the reads run out.
  link.sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
  const SerialHttpClient::Timings timings = FastTimings();
  link.client.SetTimings(timings);
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  const auto sent = Clock::now();
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_TRUE(WaitForEvent("read_timeout_reconnect", 40000ms));
  // Four whole reads at least.
  EXPECT_GE(Clock::now() - sent, 4 * std::chrono::milliseconds(timings.readTimeoutMs));
  EXPECT_EQ(EventsNamed("read_timeout_reconnect")[0].fields,
            "count=5 pending_id=0 pending_path=/ctrl/get?k=iso had_auto_detected_scheme=0");
  ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 5000ms, 2));
  // The request that got no answer is dropped with the old connection. If it stayed, the first
  // answer on the new one could be paired with its path.
  EXPECT_EQ(Peer::PathQueueSize(link.client), 0u);
  EXPECT_EQ(HostControl(link.sim, kLinkCloseChannel).size(), 1u);
  EXPECT_TRUE(EventsNamed("endpoint_probe_rearmed").empty());  // explicit endpoint
}

TEST_F(SerialHttpClientTest, HangUpClosesThePortAndRetriesTheVanishedPath) {
  Link link;
  link.client.SetTimings(FastTimings());  // no retry delay to wait out after the hang-up
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  ::testing::internal::CaptureStderr();
  link.sim.ClosePty();
  // Both results are kept and checked later. An ASSERT here could leave the test with stderr still
  // captured.
  const bool sawError = WaitForEvent("read_error_close_port", 5000ms);
  const bool sawRetry = WaitForEvent("port_open_failed", 3000ms);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sawError);
  EXPECT_NE(stderrText.find("[SerialBridge] Read error. Closing port...\n"), std::string::npos);
  EXPECT_EQ(EventsNamed("read_error_close_port")[0].fields, "had_auto_detected_scheme=0");
  ASSERT_TRUE(sawRetry);
  EXPECT_FALSE(link.client.IsLinkUp());

  // The reconnect reopens the same path, which is gone. (Later attempts are
  // not checked: on a busy machine a new pty may take the number again.)
  std::vector<std::string> after;
  // Opens from before the read error belong to the first connection and are skipped; collecting
  // starts once that event has been seen.
  bool seen = false;
  for (const Event& e : Events()) {
    if (e.name == "read_error_close_port") seen = true;
    if (seen && e.name.rfind("port_open", 0) == 0) after.push_back(e.name + " " + e.fields);
  }
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "port_open_try port=" + link.sim.PortPath());
  EXPECT_EQ(after[1], "port_open_failed port=" + link.sim.PortPath());
  // The one new-channel message is from the first connection, as no handshake can follow a failed
  // open.
  EXPECT_EQ(HostControl(link.sim, kLinkNewChannel).size(), 1u);
}

// ---- requests on the wire ------------------------------------------------

TEST_F(SerialHttpClientTest, RequestsGoOutByteForByteInFramesOfAtMost1024) {
  struct Case {
    std::string path;
    std::string body;
    std::vector<size_t> framePayloads;
  };
  // 58 bytes of fixed text and the 12 of "/ctrl/get?k=" leave 954 for the key, so this request
  // fills one frame exactly.
  const std::string longKey(1024 - 58 - 12, 'a');  // request text of exactly 1024 bytes
  // The cases walk over the frame limit. 1024 bytes fit in one frame, and one byte more opens a
  // second frame of size 1. In the last case 1024 + 22 for the length line + 2100 of body make
  // 3146 bytes: three full frames and one of 74.
  const std::vector<Case> cases = {
      {"/ctrl/get?k=iso", "", {73}},
      {"/ctrl/set?k=iso&v=100", "hello", {58 + 21 + 19 + 5}},
      {"/ctrl/get?k=" + longKey, "", {1024}},
      {"/ctrl/get?k=" + longKey + "b", "", {1024, 1}},
      {"/ctrl/get?k=" + longKey, std::string(2100, 'z'), {1024, 1024, 1024, 1024 + 22 + 2100 - 3072}},
  };
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Forgets the previous case, so that the first request and the frames read below belong to
    // this one.
    link.sim.ClearRecords();
    const std::string text = RequestText(cases[i].path, cases[i].body);
    const Response result = link.client.SendRequest("GET", cases[i].path, cases[i].body, 0);
    EXPECT_EQ(result.status, 202);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, cases[i].path);
    EXPECT_TRUE(result.error.empty());
    ASSERT_TRUE(link.sim.WaitForRequests(1, 3000ms));
    EXPECT_EQ(link.sim.Requests()[0].raw, text);

    const auto frames = HostFrames(link.sim, 1);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& f : frames) {
      sizes.push_back(f.payloadLength);
      EXPECT_EQ(f.bytes.size(), 4u + f.payloadLength);
      // The header's length covers the payload alone and has its high byte first: a full frame
      // carries 0x04, 0x00 for 1024 and is 1028 bytes long on the wire.
      EXPECT_EQ(f.bytes[0] * 256 + f.bytes[1], f.payloadLength);
      EXPECT_EQ(f.bytes[2] * 256 + f.bytes[3], 1);
      joined.append(f.bytes.begin() + 4, f.bytes.end());
    }
    EXPECT_EQ(sizes, cases[i].framePayloads);
    // The joined payloads must equal the whole text, which rules out lost, repeated or reordered
    // pieces that the sizes alone would not reveal.
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(RequestText("/ctrl/get?k=iso").size(), 73u);
  const auto commands = Messages("CMD_TO_COM");
  ASSERT_EQ(commands.size(), cases.size());
  EXPECT_EQ(commands[0], "id=0 path=/ctrl/get?k=iso, SendProtocolMessage success");
  EXPECT_EQ(commands[1].rfind("id=1 path=/ctrl/set?k=iso&v=100,", 0), 0u);
  EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTest, PathsThatWouldBreakTheRequestLineAreRefusedFirst) {
  // Blanks, control characters and 0x7F are covered. The path with a zero byte is given its length
  // of 11, because a plain literal would end at that byte and turn into a valid path.
  const std::vector<std::string> paths = {
      "/ctrl/get?k=iso HTTP/1.1\r\nX: y", "/ctrl/get?k=a b", "/ctrl/get\r\n", "/ctrl/get\n",
      std::string("/ctrl/get\0x", 11),  "/ctrl/get\x7f",    "/ctrl/get\t",
  };
  Link link;
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  SerialHttpClient down;  // never started: its link is down
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Both clients must refuse in the same way, which shows that the path is checked before the
    // link. Otherwise the client that is down would answer 203 and log a request for a reconnect.
    for (SerialHttpClient* target : {&link.client, &down}) {
      const Response result = target->SendRequest("GET", path, "", 0);
      EXPECT_EQ(result.status, 0);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, "Invalid request path");
      EXPECT_EQ(result.path, path);
    }
  }
  // Gives a frame sent by mistake time to reach the simulator before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(HostFrames(link.sim, 1).empty());
  EXPECT_EQ(Peer::PathQueueSize(link.client), 0u);
  EXPECT_TRUE(EventsNamed("reconnect_requested").empty());
  EXPECT_TRUE(Messages("CMD_TO_COM").empty());
  // A valid path still goes out, with the first id.
  EXPECT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  // The id is still 0, so refused paths use up no ids.
  EXPECT_EQ(Messages("CMD_TO_COM").at(0), "id=0 path=/ctrl/get?k=iso, SendProtocolMessage success");
}

TEST_F(SerialHttpClientTest, ConcurrentSendersNeverInterleaveAndQueueOrderIsWireOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  Link link;
  // Without answers no entry leaves the queue, so at the end it still holds every request in the
  // order in which it was accepted.
  link.sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
  link.sim.SetAutoPing(1000);
  ASSERT_TRUE(link.Start(HttpEndpoint()));

  std::vector<std::thread> senders;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // shared by reference and outlives the joins below.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Bodies of 2 to 3 frames, so that interleaving inside a request shows.
        const std::string path = "/ctrl/get?k=t" + std::to_string(t) + "_" + std::to_string(i);
        // Each thread fills its bodies with a letter of its own, from a to d, so bytes from two
        // senders can be told apart in the raw text.
        if (link.client.SendRequest("GET", path, std::string(1500 + 97 * i, 'a' + t), 0).status == 202) {
          ++accepted;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(accepted.load(), kThreads * kPerThread);
  ASSERT_TRUE(link.sim.WaitForRequests(kThreads * kPerThread, 10000ms));

  // Drained only after the simulator has received all requests, so both lists are complete when
  // they are compared.
  const auto queued = Peer::DrainPathQueue(link.client);
  const auto requests = link.sim.Requests();
  ASSERT_EQ(queued.size(), requests.size());
  for (size_t i = 0; i < queued.size(); ++i) {
    // Taking an id, queueing the path and writing the frames must happen as one step for each
    // sender. If two threads could overlap there, ids, queue and wire would disagree at some
    // index, and answers would be given to the wrong paths.
    EXPECT_EQ(queued[i].id, i);
    EXPECT_EQ(queued[i].path, requests[i].target) << i;
    // Rebuilding the text from the parsed target and body and comparing it with the raw bytes
    // shows that no other sender's frame ended up inside.
    EXPECT_EQ(requests[i].raw, RequestText(requests[i].target, requests[i].body)) << i;
  }
  EXPECT_TRUE(link.sim.UnexpectedFrames().empty());
}

TEST_F(SerialHttpClientTest, PathQueueRefusesTheRequestAfter4096Waiting) {
  Link link;
  link.sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
  link.sim.SetAutoPing(1000);  // keeps the silent-read counter from reconnecting
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202) << i;
  }
  ASSERT_TRUE(link.sim.WaitForRequests(4096, 20000ms));

  // With 4096 paths waiting the next request is refused before anything is written. Sending it
  // would bring an answer for which no path is queued.
  const Response refused = link.client.SendRequest("GET", "/ctrl/get?k=wb", "", 0);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Path queue full, rc=-11");
  const auto failed = EventsNamed("request_path_enqueue_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The accepted requests had ids 0 to 4095, so the refused one is reported under 4096.
  EXPECT_EQ(failed[0].fields, "id=4096 path=/ctrl/get?k=wb rc=-11");

  // One answer frees one entry.
  link.sim.SendOnChannel(JsonAnswer("{\"key\":\"iso\",\"value\":\"100\"}"));
  ASSERT_TRUE(WaitUntil([&] { return Peer::PathQueueSize(link.client) == 4095; }, 3000ms));
  EXPECT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=wb", "", 0).status, 202);
  // 4096 requests from the loop plus this one. Had the refused request been written as well, the
  // count would be reached too early.
  ASSERT_TRUE(link.sim.WaitForRequests(4097, 3000ms));
  EXPECT_EQ(link.sim.Requests().back().target, "/ctrl/get?k=wb");
}

TEST_F(SerialHttpClientTest, FailedSendsRollBackTheOldestEntryAndSayWhy) {
  // The client is never started: a channel-up frame raises the link while
  // the port stays closed, so the first write of every request fails.
  struct Case {
    const char* name;
    SerialHttpClient::Scheme scheme;
    bool olderEntry;  // a request of id 77 still waits for its answer
    std::string error;
    std::vector<std::string> events;  // name and fields, in log order
  };
  const std::string rollback = "request_send_failed_rollback id=0 path=/ctrl/get?k=iso dequeue_rc=0";
  const std::string writeFailed = "serialPort_   Write failed ";
  const std::string tlsError = "TLS handshake transport write failed";
  // The expected events are complete and in order. With an older request waiting, the rollback
  // takes the entry at the front, id 77, logs the mismatch and still reports dequeue_rc=0. Over
  // https the failure already comes in the TLS handshake, so its events stand between the failed
  // write and the rollback.
  const Case cases[] = {
      {"plain", SerialHttpClient::Scheme::Http, false, "Send failed", {writeFailed, rollback}},
      {"plain behind an older request", SerialHttpClient::Scheme::Http, true, "Send failed",
       {writeFailed, "request_path_rollback_mismatch expect_id=0 popped_id=77", rollback}},
      {"https",
       SerialHttpClient::Scheme::Https,
       false,
       "TLS send failed: " + tlsError,
       {"tls_handshake_start  host=127.0.0.1 scheme=https port=443 verify=off", writeFailed,
        "tls_handshake_failed  host=127.0.0.1 scheme=https port=443 err=" + tlsError,
        "https_session_ensure_failed  host=127.0.0.1 path=/ctrl/get?k=iso port=443 err=" + tlsError,
        "https_send_failed id=0 path=/ctrl/get?k=iso err=" + tlsError, rollback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartLog();
    SerialHttpClient client;
    client.SetEndpoint(Endpoint(c.scheme, "127.0.0.1", c.scheme == SerialHttpClient::Scheme::Https ? 443 : 80));
    // A channel-up frame made by hand: length 4, channel 0, type 4, channel 1. It goes straight
    // into the receive path, so the link counts as up with no port open.
    Peer::OnSerialBytes(client, Bytes({0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}));
    ASSERT_TRUE(client.IsLinkUp());
    if (c.olderEntry) {
      // Pushed ahead of the request, so this entry is the oldest one when the send fails.
      ASSERT_EQ(Peer::Push(client, 77, "/ctrl/get?k=wb"), 0);
    }

    ::testing::internal::CaptureStderr();
    const Response result = client.SendRequest("GET", "/ctrl/get?k=iso", "", 0);
    const std::string stderrText = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.path, "/ctrl/get?k=iso");
    std::vector<std::string> events;
    for (const Event& e : Events()) {
      // The link_state event comes from the hand-made channel-up and is not part of the failed
      // send.
      if (e.name != "link_state") events.push_back(e.name + " " + e.fields);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(Messages("CMD_TO_COM").empty());
    const auto left = Peer::DrainPathQueue(client);
    // The failed request's own entry stays when an older one was taken instead.
    ASSERT_EQ(left.size(), c.olderEntry ? 1u : 0u);
    if (c.olderEntry) {
      EXPECT_EQ(left[0].id, 0u);
    }
    const bool https = c.scheme == SerialHttpClient::Scheme::Https;
    // Works in both directions: the message has to be on stderr for https and must be missing for
    // plain http.
    EXPECT_EQ(stderrText.find("[SerialBridge][TLS] Handshake failed: " + tlsError + "\n") !=
                  std::string::npos,
              https)
        << stderrText;
  }
}

// ---- answers -------------------------------------------------------------

TEST_F(SerialHttpClientTest, AnswersArePairedWithTheQueueByTheirHints) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    std::string answer;
    std::string expectPath;
    std::string expectLine;  // the COM_TO_UI line up to " code="
    size_t queueAfter;
  };
  const std::string jpeg = Sim::FakeJpeg("/app_data/thm_001.jpg", 100);
  // Pairing goes by what the answer looks like. A key answer for wb meets the queue iso, wb,
  // shutter: iso is dropped, wb is taken, shutter stays, hence hint_drop=1 and one entry left. If
  // no queued path fits, the passed-over entries are gone all the same and the answer is delivered
  // with an empty path.
  const std::vector<Case> cases = {
      {"image drops the key request before it",
       {"/ctrl/get?k=iso", "/app_data/thm_001.jpg"},
       Sim::MakeAnswer(200, "OK", "image/jpeg", jpeg),
       "/app_data/thm_001.jpg",
       "id=1 path=/app_data/thm_001.jpg, EmitResponse: qmatch=1 hint=image hint_match=1 hint_drop=1",
       0},
      {"key answer that fits no queued path",
       {"/ctrl/get?k=iso"},
       JsonAnswer("{\"code\":0,\"key\":\"wb\",\"value\":\"auto\"}"),
       "",
       "id=- path=-, EmitResponse: qmatch=0 hint=ctrl_get_by_key hint_match=0 hint_drop=1",
       0},
      {"key answer that fits the second path",
       {"/ctrl/get?k=iso", "/ctrl/get?k=wb", "/ctrl/get?k=shutter"},
       JsonAnswer("{\"code\":0,\"key\":\"wb\",\"value\":\"auto\"}"),
       "/ctrl/get?k=wb",
       "id=1 path=/ctrl/get?k=wb, EmitResponse: qmatch=1 hint=ctrl_get_by_key hint_match=1 "
       "hint_drop=1",
       1},
      {"no hint takes the oldest",
       {"/ctrl/pt?action=query&detail=y", "/ctrl/get?k=iso"},
       JsonAnswer("{\"code\":0}"),
       "/ctrl/pt?action=query&detail=y",
       "id=0 path=/ctrl/pt?action=query&detail=y, EmitResponse: qmatch=1 hint=none hint_match=- "
       "hint_drop=0",
       1},
      {"empty queue",
       {},
       JsonAnswer("{\"code\":0}"),
       "",
       "id=- path=-, EmitResponse: qmatch=0 hint=none hint_match=- hint_drop=0",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulator and client, so the ids in the expected lines start at 0.
    Sim sim;
    sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
    SerialHttpClient client;
    Answers answers;
    StartLinked(client, sim, answers);
    for (const std::string& path : c.queued) {
      ASSERT_EQ(client.SendRequest("GET", path, "", 0).status, 202);
    }
    // The answer is sent by hand once every request has arrived, so the queue is complete when
    // pairing starts. With nothing queued the wait is for 0 requests and ends at once.
    ASSERT_TRUE(sim.WaitForRequests(c.queued.size(), 3000ms));
    sim.SendOnChannel(c.answer);
    ASSERT_TRUE(answers.WaitFor(1, 3000ms));
    const Response got = answers.Snapshot()[0];
    EXPECT_EQ(got.path, c.expectPath);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(Peer::PathQueueSize(client), c.queueAfter);
    const auto lines = Messages("COM_TO_UI");
    ASSERT_FALSE(lines.empty());
    // The part from " code=" on depends on status and body, which are not what these cases are
    // about.
    EXPECT_EQ(lines.back().substr(0, lines.back().find(" code=")), c.expectLine);
    client.Stop();
    RestartLog();
  }
}

TEST_F(SerialHttpClientTest, AnswerLineShowsStatusAndEscapedBodyHead) {
  Link link;
  // The part in front of the x's is 22 bytes long: 8 + 2 for the first line, 8 for the second,
  // then tab, backslash, blank and escape. With 100 x's the body has 122 bytes.
  const std::string body = "line one\r\nline two\t\\ \x1b" + std::string(100, 'x');
  link.sim.SetResponse("/ctrl/get", Sim::MakeAnswer(404, "Not Found", "Text/Plain; charset=utf-8", body));
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 3000ms));
  const Response got = link.answers.Snapshot()[0];
  EXPECT_EQ(got.status, 404);
  // An error status is still a delivered answer, with its path and body. It differs in ok being
  // false and in an error text made from the status.
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "HTTP 404");
  // The type is put in lower case and cut at the semicolon, so callers can compare it without
  // caring how the camera spells it.
  EXPECT_EQ(got.contentType, "text/plain");
  EXPECT_EQ(got.body, body);
  // The log shows the first 64 bytes of the body, counted before escaping: the 22 special ones and
  // 42 x's. Escapes make the printed text longer than that.
  EXPECT_EQ(Messages("COM_TO_UI").at(0),
            "id=0 path=/ctrl/get?k=iso, EmitResponse: qmatch=1 hint=none hint_match=- hint_drop=0 "
            "code=404 ok=0 body_bytes=122 body_head32=line one\\r\\nline two\\t\\\\ \\x1B" +
                std::string(64 - 22, 'x'));
}

TEST_F(SerialHttpClientTest, AnswersSplitOverTinyFramesOrJoinedInOneArriveWholeAndInOrder) {
  Link link;
  link.sim.SetThumbnailSize(20000);
  // With 7 bytes to a frame the 20000-byte image alone takes 2858 frames, so header and body are
  // both cut at many places.
  link.sim.SetAnswerFrameSize(7);
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  ASSERT_EQ(link.client.SendRequest("GET", "/app_data/thm_007.jpg", "", 0).status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 10000ms));
  const Response image = link.answers.Snapshot()[0];
  EXPECT_EQ(image.path, "/app_data/thm_007.jpg");
  EXPECT_EQ(image.contentType, "image/jpeg");
  EXPECT_EQ(image.body, Sim::FakeJpeg("/app_data/thm_007.jpg", 20000));

  // 65535 is the largest length the two-byte field can hold, so both answers below fit in one
  // frame and have to be separated by the parser.
  link.sim.SetAnswerFrameSize(65535);
  link.sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=wb", "", 0).status, 202);
  // The thumbnail request from the first half is counted too, which makes three.
  ASSERT_TRUE(link.sim.WaitForRequests(3, 3000ms));
  link.sim.SendOnChannel(JsonAnswer("{\"key\":\"iso\",\"value\":\"100\"}") +
                    JsonAnswer("{\"key\":\"wb\",\"value\":\"auto\"}"));
  ASSERT_TRUE(link.answers.WaitFor(3, 3000ms));
  const auto all = link.answers.Snapshot();
  EXPECT_EQ(all[1].path, "/ctrl/get?k=iso");
  EXPECT_EQ(all[2].path, "/ctrl/get?k=wb");
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(SerialHttpClientTest, ChannelDownClearsTheQueueAndTheLinkUntilItComesBack) {
  Link link;
  link.sim.SetResponder([](const Sim::ReceivedRequest&) { return std::optional<std::string>(); });
  // Regular pings end the reader's waits early, so the loop comes round often and its new-channel
  // retries are not held up by a long read.
  link.sim.SetAutoPing(200);
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_TRUE(link.sim.WaitForRequests(3, 3000ms));
  ASSERT_EQ(Peer::PathQueueSize(link.client), 3u);

  // Set before the channel goes down. Otherwise the simulator would answer the first retry at
  // once, and the link could be up again before the test saw it down.
  link.sim.SetChannelUpPolicy(Sim::ChannelUp::Never);
  link.sim.SendChannelDown();
  ASSERT_TRUE(WaitUntil([&] { return !link.client.IsLinkUp(); }, 3000ms));
  ASSERT_TRUE(WaitForEvent("link_state", 1000ms, 2));
  EXPECT_EQ(EventsNamed("link_state")[1].fields, "state=down channel_id=1");
  // Answers to the waiting requests will not come over the closed channel, so their entries must
  // not stay and be paired with later answers.
  EXPECT_EQ(Peer::PathQueueSize(link.client), 0u);
  // The port stays open: no reconnect, only new-channel messages.
  link.sim.SetChannelUpPolicy(Sim::ChannelUp::Immediately);
  ASSERT_TRUE(WaitUntil([&] { return link.client.IsLinkUp(); }, 5000ms));
  EXPECT_GE(EventsNamed("link_retry_handshake").size(), 1u);
  EXPECT_EQ(EventsNamed("port_open_try").size(), 1u);
  EXPECT_EQ(HostControl(link.sim, kLinkCloseChannel).size(), 0u);
}

// ---- bounds on what the camera can make the client hold ----------------------

TEST_F(SerialHttpClientTest, LinkBufferOverLimitIsDroppedWithAReconnect) {
  SerialHttpClient client;  // not started: the receive path alone
  // Sixteen whole frames of 65536 bytes on an unused channel: exactly the limit.
  std::vector<uint8_t> frames;
  // Each frame is a 4-byte header with length 0xFFFC = 65532 and that many bytes of payload, 65536
  // in all. Sixteen of them make 1048576.
  for (int i = 0; i < 16; ++i) {
    const std::vector<uint8_t> header = Bytes({0xFF, 0xFC, 0x00, 0x07});
    frames.insert(frames.end(), header.begin(), header.end());
    frames.insert(frames.end(), 65532, 0x55);
  }
  ASSERT_EQ(frames.size(), 1048576u);
  Peer::OnSerialBytes(client, frames);
  EXPECT_EQ(Peer::LinkBufferSize(client), 0u);
  EXPECT_TRUE(EventsNamed("incoming_buffer_overflow").empty());

  // An unfinished frame followed by bytes that take the buffer past the limit.
  Peer::OnSerialBytes(client, Bytes({0xFF, 0xFF, 0x00, 0x01, 0x01}));
  // Five bytes of the unfinished frame, the 1048576 from before and this extra byte add up to the
  // 1048582 in the event. The size is tested with the new bytes included, before any frames are
  // taken out.
  frames.push_back(0);
  Peer::OnSerialBytes(client, frames);
  EXPECT_EQ(Peer::LinkBufferSize(client), 0u);
  const auto overflow = EventsNamed("incoming_buffer_overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].fields, " bytes=1048582 max_bytes=1048576 action=clear_and_reconnect");
  // No reader thread is running, so the request for a reconnect stays pending and can be looked
  // at.
  EXPECT_TRUE(Peer::ReconnectPending(client));
  EXPECT_EQ(Peer::ReconnectCause(client), SerialHttpClient::kReconnectCauseBufferOverflow);
  EXPECT_EQ(EventsNamed("reconnect_requested").at(0).fields,
            "reconnect_cause=incoming_buffer_overflow reconnect_suppressed=0");
}

TEST_F(SerialHttpClientTest, PlaintextBufferOverLimitIsDroppedWithAReconnect) {
  SerialHttpClient client;
  const std::vector<uint8_t> head = {'H', 'T', 'T', 'P'};
  ASSERT_TRUE(Peer::AppendPlaintext(client, head));
  std::vector<uint8_t> rest(SerialHttpClient::kMaxPlaintextBytes - head.size(), 'x');
  ASSERT_TRUE(Peer::AppendPlaintext(client, rest));  // exactly the limit is kept
  EXPECT_EQ(Peer::PlaintextSize(client), SerialHttpClient::kMaxPlaintextBytes);
  // The result tells the caller not to parse. Two bytes past the limit are reported as 67108866,
  // and everything collected so far is dropped with them.
  EXPECT_FALSE(Peer::AppendPlaintext(client, {'y', 'z'}));
  EXPECT_EQ(Peer::PlaintextSize(client), 0u);
  const auto overflow = EventsNamed("plaintext_buffer_overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].fields, " bytes=67108866 max_bytes=67108864 action=clear_and_reconnect");
  EXPECT_TRUE(Peer::ReconnectPending(client));
  EXPECT_EQ(Peer::ReconnectCause(client), SerialHttpClient::kReconnectCauseBufferOverflow);
}

TEST_F(SerialHttpClientTest, CiphertextThatNoSessionTakesIsBounded) {
  SerialHttpClient client;
  SerialHttpClient::EndpointConfig https;
  https.scheme = SerialHttpClient::Scheme::Https;
  client.SetEndpoint(https);
  // Whole data frames on the data channel while no TLS session exists: the
  // bytes wait for a handshake that never comes.
  std::vector<uint8_t> frame = Bytes({0xFF, 0xFF, 0x00, 0x01});
  frame.insert(frame.end(), 0xFFFF, 0x17);
  // 16777216 / 65535 gives 256 whole frames, or 16776960 bytes, which is 256 below the limit.
  // Frame 257 is the first to go over it.
  const size_t framesToLimit = SerialHttpClient::kMaxRawTlsBytes / 0xFFFF;
  for (size_t i = 0; i < framesToLimit; ++i) Peer::OnSerialBytes(client, frame);
  EXPECT_TRUE(EventsNamed("tls_input_overflow").empty());
  Peer::OnSerialBytes(client, frame);
  // One more frame after the drop must not cause a second report, as the count of 1 below
  // confirms.
  Peer::OnSerialBytes(client, frame);
  const auto overflow = EventsNamed("tls_input_overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].fields, " bytes=" + std::to_string((framesToLimit + 1) * 0xFFFF) +
                                    " max_bytes=16777216 action=clear_and_reconnect");
  EXPECT_TRUE(Peer::ReconnectPending(client));
  EXPECT_EQ(Peer::ReconnectCause(client), SerialHttpClient::kReconnectCauseBufferOverflow);
}

TEST_F(SerialHttpClientTest, ContentLengthBeyond32BitsDropsTheBufferAndReconnects) {
  Link link;
  link.sim.SetResponse("/ctrl/get?k=iso",
                  "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n{\"key\":\"iso\"}");
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
  ASSERT_TRUE(WaitForEvent("response_content_length_invalid", 3000ms));
  EXPECT_EQ(EventsNamed("response_content_length_invalid")[0].fields, " action=clear_and_reconnect");
  EXPECT_EQ(EventsNamed("reconnect_requested").at(0).fields,
            "reconnect_cause=incoming_buffer_overflow reconnect_suppressed=0");
  // The ping ends the reader's wait, so it acts on the pending reconnect without sitting out the
  // read time-out.
  link.sim.SendPing();
  ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 5000ms, 2));

  // The new link carries link.answers again.
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=wb", "", 0).status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 3000ms));
  EXPECT_EQ(link.answers.Snapshot()[0].path, "/ctrl/get?k=wb");
  // One answer in total: the one with the oversized length was dropped and never reached the
  // callback, not even after the reconnect.
  EXPECT_EQ(link.answers.Snapshot().size(), 1u);
}

// Each drop leaves the channel in the middle of the camera's stream. The
// reconnect for it is never held back by the window of the other causes, and
// until it has run no answer is cut from what follows the dropped bytes.
TEST_F(SerialHttpClientTest, TwoDroppedAnswersWithinTheWindowBothReconnectAndLeaveNoStrayAnswer) {
  Link link;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n";
  // The body of the dropped answer, which happens to read as an answer too.
  const std::string stray = JsonAnswer("{\"key\":\"wb\",\"value\":\"stray\"}");
  link.sim.SetResponse("/ctrl/get?k=iso", head + stray);
  // The header of the dropped answer and its body arrive in frames of their own.
  link.sim.SetAnswerFrameSize(head.size());
  ASSERT_TRUE(link.Start(HttpEndpoint()));
  for (int drop = 1; drop <= 2; ++drop) {
    SCOPED_TRACE(drop);
    ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=iso", "", 0).status, 202);
    // The start of the link logged the first wait_linkup_ok, so the reconnect after drop 1 is
    // number 2 and the one after drop 2 is number 3.
    ASSERT_TRUE(WaitForEvent("wait_linkup_ok", 8000ms, static_cast<size_t>(drop + 1)));
    ASSERT_TRUE(WaitUntil([&] { return link.client.IsLinkUp(); }, 5000ms));
  }
  const auto requested = EventFields("reconnect_requested");
  ASSERT_EQ(requested.size(), 2u);
  for (const std::string& fields : requested) {
    // Both must show reconnect_suppressed=0. A suppressed second request would leave the client
    // reading from the middle of a stream.
    EXPECT_EQ(fields, "reconnect_cause=incoming_buffer_overflow reconnect_suppressed=0");
  }
  EXPECT_EQ(EventsNamed("response_content_length_invalid").size(), 2u);

  // Back to large frames for the closing check, which asks for wb as well. The stray answer
  // carries the same key, so it would fit this request's path; only the value gives it away.
  link.sim.SetAnswerFrameSize(65535);
  link.sim.SetProperty("wb", "auto");
  ASSERT_EQ(link.client.SendRequest("GET", "/ctrl/get?k=wb", "", 0).status, 202);
  ASSERT_TRUE(link.answers.WaitFor(1, 3000ms));
  const auto got = link.answers.Snapshot();
  ASSERT_EQ(got.size(), 1u) << "an answer was cut from a dropped stream: " << got[0].body;
  EXPECT_EQ(got[0].path, "/ctrl/get?k=wb");
  EXPECT_EQ(got[0].body.find("stray"), std::string::npos) << got[0].body;
}

}  // namespace

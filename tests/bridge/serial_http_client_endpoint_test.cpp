// Endpoint settings and scheme detection against the camera simulator on a
// real pseudo-terminal: whole links with the reader thread, and the probe
// driven directly on the test thread, which then plays the reader thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/serial_http_client.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/serial_http_client_test_peer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Scheme = SerialHttpClient::Scheme;


using Peer = SerialHttpClientTestPeer;

namespace {

using namespace bridge_test;

// Endpoint behaviour is checked from three sides: the client's getters, the simulator's record of
// frames and requests, and the events read back from the log. The whole-link tests build a Link
// and wait for an event or an answer before they compare, because the reader thread works beside
// them. SecurityProbeTest opens the link through Peer instead, so Probe, Detect and Rearm run on
// the calling thread and have taken effect when they return. Tests that loop over links call
// RestartLog first, since the event checks compare whole lists.
constexpr const char* kProbePath = SerialHttpClient::kProbePath;

// Control type 2 is the new-channel message. The ports come out in the order of the frames, so
// comparing with {80, 443} checks both how many handshakes there were and which came first.
std::vector<int> NewChannelPorts(const CameraSimulator& sim) {
  std::vector<int> ports;
  for (const auto& frame : sim.Frames()) {
    if (frame.IsControl(2)) ports.push_back(frame.targetPort);
  }
  return ports;
}

// Counts over the simulator's whole record, so the number grows through a test; a test that
// detects more than once has to compare with a running total.
size_t ProbeRequests(const CameraSimulator& sim) {
  size_t count = 0;
  for (const auto& request : sim.Requests()) count += request.target == kProbePath ? 1 : 0;
  return count;
}

// Also the base of SecurityProbeTest, so both groups write under the same log name.
class SerialHttpClientEndpointTest : public BridgeLogTest {
 protected:
  SerialHttpClientEndpointTest() : BridgeLogTest("vantrel_client_endpoint_test") {}
};

// ---- settings ------------------------------------------------------------------

TEST_F(SerialHttpClientEndpointTest, SetEndpointReplacesBadHostsAndPorts) {
  // Host and port are the values expected after SetEndpoint. Scheme and tlsVerifyPeer have no
  // expected field because they must come back exactly as given.
  struct Case {
    SerialHttpClient::EndpointConfig given;
    std::string host;
    int32_t port;
  };
  // Ports 1 and 65535 are the ends of the valid range and stay. 0, -1 and 70000 lie outside and
  // turn into the default of the scheme: 443 for Https, 80 for Http and Auto. An empty host turns
  // into 127.0.0.1.
  const Case cases[] = {
      {Endpoint(Scheme::Http, "", 80), "127.0.0.1", 80},
      {Endpoint(Scheme::Https, "camera.local", 0), "camera.local", 443},
      {Endpoint(Scheme::Http, "camera.local", 70000), "camera.local", 80},
      {Endpoint(Scheme::Auto, "camera.local", -1), "camera.local", 80},
      {Endpoint(Scheme::Https, "camera.local", 65535), "camera.local", 65535},
      {Endpoint(Scheme::Http, "camera.local", 1), "camera.local", 1},
  };
  // One client serves all rows, so each call also has to overwrite what the row before it stored.
  SerialHttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.host + ":" + std::to_string(c.given.targetPort));
    client.SetEndpoint(c.given);
    const auto stored = client.GetEndpoint();
    EXPECT_EQ(stored.scheme, c.given.scheme);
    EXPECT_EQ(stored.host, c.host);
    EXPECT_EQ(stored.targetPort, c.port);
    EXPECT_EQ(stored.tlsVerifyPeer, c.given.tlsVerifyPeer);
  }
}

TEST_F(SerialHttpClientEndpointTest, OnlyAnAutoEndpointClearsTheDetectedFlag) {
  SerialHttpClient client;
  for (Scheme scheme : {Scheme::Http, Scheme::Https}) {
    // The flag is raised by hand, in each round, so that a true afterwards shows that SetEndpoint
    // with an explicit scheme left it alone.
    Peer::SetDetected(client, true);
    client.SetEndpoint(Endpoint(scheme, "camera.local", 0));
    EXPECT_TRUE(client.IsEndpointAutoDetected());
  }
  // The flag is still up from the last round of the loop, so the false below can only come from
  // this call.
  client.SetEndpoint(Endpoint(Scheme::Auto, "camera.local", 80));
  EXPECT_FALSE(client.IsEndpointAutoDetected());
}

TEST_F(SerialHttpClientEndpointTest, OnlySchemeHostOrVerifyChangesResetTheTlsSession) {
  struct Case {
    const char* name;
    SerialHttpClient::EndpointConfig change;
    bool keepsSession;
  };
  const auto base = Endpoint(Scheme::Https, "camera.local", 443, false);
  // Each row differs from base in one field at most, so a lost session points to that field. The
  // scheme row keeps port 443 for this reason, although the scheme is Http.
  const Case cases[] = {
      {"port only", Endpoint(Scheme::Https, "camera.local", 8443, false), true},
      {"same values", base, true},
      {"host", Endpoint(Scheme::Https, "localhost", 443, false), false},
      {"scheme", Endpoint(Scheme::Http, "camera.local", 443, false), false},
      {"verify", Endpoint(Scheme::Https, "camera.local", 443, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartLog();
    Link link;
    link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(200, "OK", R"({"code":0,"data":"400"})"));
    ASSERT_TRUE(link.Start(base));
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
    // The round trip before this line brought the session up. Without this check the host, scheme
    // and verify rows could pass on a session that never existed.
    ASSERT_TRUE(Peer::TlsEstablished(link.client));
    link.client.SetEndpoint(c.change);
    // Read straight after SetEndpoint with no wait: the session has to be gone when the call
    // returns, not at some later pass of the reader thread.
    EXPECT_EQ(Peer::TlsEstablished(link.client), c.keepsSession);
    // A dropped session takes a fresh channel for the next handshake.
    const auto reconnects = EventFields("reconnect_requested");
    if (c.keepsSession) {
      EXPECT_TRUE(reconnects.empty());
    } else {
      EXPECT_EQ(reconnects, std::vector<std::string>{
                                "reconnect_cause=network_tls_changed reconnect_suppressed=0"});
    }
  }
}

// ---- detection on a running link ---------------------------------------------------

TEST_F(SerialHttpClientEndpointTest, ExplicitEndpointsAreNeverProbed) {
  for (const auto& endpoint :
       {Endpoint(Scheme::Http, "127.0.0.1", 80), Endpoint(Scheme::Https, "127.0.0.1", 443)}) {
    SCOPED_TRACE(endpoint.targetPort);
    RestartLog();
    Link link;
    ASSERT_TRUE(link.Start(endpoint));
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
    // An ordinary request has been answered by now, so a probe made at link-up would already show
    // in the simulator's requests, among the events and as a SEC_CMD_TO_COM line.
    EXPECT_EQ(ProbeRequests(link.sim), 0u);
    EXPECT_TRUE(EventFields("endpoint_detect").empty());
    EXPECT_EQ(IndexOfText(LogTexts(), "[SEC_CMD_TO_COM]"), std::string::npos);
    // A single entry means one handshake, straight to the configured port. A detection that
    // switched to https would leave two, as in the next test.
    EXPECT_EQ(NewChannelPorts(link.sim), std::vector<int>{endpoint.targetPort});
    EXPECT_FALSE(link.client.IsEndpointAutoDetected());
  }
}

TEST_F(SerialHttpClientEndpointTest, AutoEndpointIsDecidedByTheSecurityProbe) {
  // The two flags are independent: a 404 is an answer and still decides for https, while silence
  // decides for https with no answer at all.
  struct Case {
    const char* name;
    CameraSimulator::ProbeMode mode;
    std::string answer;  // overrides the mode when set
    bool https;
    bool answered;
  };
  // Http is chosen for a 200 that says off or lacks the setting; 404, 307 and silence lead to
  // https. The 307 row says "off" in its body on purpose: if the body were read, the result would
  // be http, so the row proves that the status decides.
  const Case cases[] = {
      {"https_on on", CameraSimulator::ProbeMode::HttpsOn, "", true, true},
      {"https_on off", CameraSimulator::ProbeMode::HttpsOff, "", false, true},
      {"200 without the setting", CameraSimulator::ProbeMode::HttpsOff,
       JsonAnswer(200, "OK", R"({"code":0,"data":[]})"), false, true},
      {"404", CameraSimulator::ProbeMode::NotFound, "", true, true},
      {"307 whatever the body", CameraSimulator::ProbeMode::HttpsOff,
       JsonAnswer(307, "Temporary Redirect", R"([{"key":"https_on","value":"off"}])",
                  "Location: https://127.0.0.1/\r\n"),
       true, true},
      {"silence", CameraSimulator::ProbeMode::Silent, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartLog();
    Link link;
    link.sim.SetSecurityProbeMode(c.mode);
    if (!c.answer.empty()) link.sim.SetResponse(kProbePath, c.answer);
    link.sim.SetResponse("/ctrl/get?k=iso", JsonAnswer(200, "OK", R"({"code":0,"data":"400"})"));
    // The link starts on port 80 in all rows. Detection is awaited before the link-up, because an
    // https decision gives up this first channel and brings the link up again on 443.
    link.Begin(Endpoint(Scheme::Auto, "127.0.0.1", 80));

    const std::string detect = c.https ? "result=https port=443 mode_changed=1"
                                       : "result=http port=80 mode_changed=0";
    ASSERT_TRUE(WaitForEvent("endpoint_detect", 5000ms));
    EXPECT_EQ(EventFields("endpoint_detect"), std::vector<std::string>{detect});
    if (c.https) {
      // The reconnect is asked for before the decision is logged.
      const auto lines = LogTexts();
      const size_t reconnect = IndexOfText(
          lines, "evt=reconnect_requested reconnect_cause=network_tls_changed reconnect_suppressed=0");
      // IndexOfText returns npos when no line matches, so this has to hold before the two
      // positions can be compared.
      ASSERT_NE(reconnect, std::string::npos);
      EXPECT_LT(reconnect, IndexOfText(lines, "evt=endpoint_detect"));
    }
    ASSERT_TRUE(link.WaitLinkUp());
    const auto endpoint = link.client.GetEndpoint();
    EXPECT_EQ(endpoint.scheme, c.https ? Scheme::Https : Scheme::Http);
    EXPECT_EQ(endpoint.targetPort, c.https ? 443 : 80);
    EXPECT_TRUE(link.client.IsEndpointAutoDetected());

    // The probe shares the request ids; its answer goes to no callback.
    const auto lines = LogTexts();
    EXPECT_NE(IndexOfText(lines, "[SEC_CMD_TO_COM] id=0 path=/ctrl/getbatch?catalog=security, "
                                 "SendProtocolMessage success"),
              std::string::npos);
    // Both directions are checked at once: the line must be there when the camera answered and
    // must be absent when it stayed silent.
    EXPECT_EQ(IndexOfText(lines, "[SEC_COM_TO_PROBE] id=0 path=/ctrl/getbatch?catalog=security, "
                                 "Consumed by internal probe") != std::string::npos,
              c.answered);
    ASSERT_EQ(link.Get("/ctrl/get?k=iso").status, 202);
    ASSERT_TRUE(link.answers.WaitFor(1, 5000ms));
    const auto answers = link.answers.Snapshot();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/ctrl/get?k=iso");
    // Id 1 although this is the caller's first request: the probe took id 0, and the reconnect to
    // 443 does not start the count again.
    EXPECT_NE(IndexOfText(LogTexts(), "[CMD_TO_COM] id=1 path=/ctrl/get?k=iso"), std::string::npos);

    // The last recorded request is the caller's own. It has to travel the way the probe decided,
    // with TLS on 443 or plain on 80, and the channel list below shows that 80 was opened first in
    // both cases.
    const auto request = link.sim.Requests().back();
    EXPECT_EQ(request.target, "/ctrl/get?k=iso");
    EXPECT_EQ(request.tls, c.https);
    EXPECT_EQ(request.port, c.https ? 443 : 80);
    EXPECT_EQ(NewChannelPorts(link.sim), c.https ? std::vector<int>({80, 443}) : std::vector<int>({80}));
    EXPECT_EQ(ProbeRequests(link.sim), 1u);
  }
}

TEST_F(SerialHttpClientEndpointTest, HangUpRearmsTheDetectionAndTheNextLinkProbesAgain) {
  // Copied before the second link exists. The detection on that link decides for http and
  // overwrites the stored scheme, so reading the endpoint at the end would miss the rearmed state.
  SerialHttpClient::EndpointConfig rearmed;
  {
    auto link = std::make_unique<Link>();
    link->client.SetTimings(FastTimings());  // no retry delay to wait out after the hang-up
    link->sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOff);
    link->Begin(Endpoint(Scheme::Auto, "camera.local", 80, true));
    ASSERT_TRUE(WaitForEvent("endpoint_detect", 5000ms));
    ASSERT_TRUE(link->client.IsEndpointAutoDetected());

    link->sim.ClosePty();
    ASSERT_TRUE(WaitForEvent("endpoint_probe_rearmed", 8000ms));
    // The event carries the flag as it was before the rearm, hence 1, while the getter below
    // already reports false.
    EXPECT_EQ(EventFields("read_error_close_port"), std::vector<std::string>{"had_auto_detected_scheme=1"});
    EXPECT_EQ(EventFields("endpoint_probe_rearmed"), std::vector<std::string>{"reason=read_error"});
    EXPECT_FALSE(link->client.IsEndpointAutoDetected());
    rearmed = link->client.GetEndpoint();
    // Stop ends the reader thread, which leaves the test thread free to play its part in the Peer
    // calls that follow.
    link->client.Stop();

    // The same client on a new link: its first detection probes again.
    CameraSimulator next;
    next.SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOff);
    next.Start();
    ASSERT_TRUE(Peer::OpenLink(link->client, next.PortPath()));
    EXPECT_TRUE(Peer::Detect(link->client));
    EXPECT_EQ(ProbeRequests(next), 1u);
    // The log was not restarted, so the detection of the first link counts as well.
    EXPECT_EQ(EventFields("endpoint_detect").size(), 2u);
    // next is declared after link and so is destroyed first; the link is ended here while its
    // simulator still exists.
    Peer::EndLink(link->client);
  }
  EXPECT_EQ(rearmed.scheme, Scheme::Auto);
  EXPECT_EQ(rearmed.targetPort, 80);
  EXPECT_EQ(rearmed.host, "camera.local");
  EXPECT_TRUE(rearmed.tlsVerifyPeer);
}

// ---- the probe, step by step ------------------------------------------------------------

class SecurityProbeTest : public SerialHttpClientEndpointTest {
 protected:
  // The simulator has to run before its port path can be opened, and the endpoint is set before
  // the link opens on it. No reader thread is started, so a test has to call Probe or Detect
  // itself.
  void SetUp() override {
    SerialHttpClientEndpointTest::SetUp();
    sim.Start();
    client.SetEndpoint(Endpoint(Scheme::Auto, "127.0.0.1", 80));
    ASSERT_TRUE(Peer::OpenLink(client, sim.PortPath()));
  }
  void TearDown() override { Peer::EndLink(client); }

  // Declared before the client and therefore destroyed after it: the client never outlives the
  // camera it is connected to.
  CameraSimulator sim;
  SerialHttpClient client;
};

TEST_F(SecurityProbeTest, AnAnsweredProbeReturnsItsReplyAtOnce) {
  sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOn);
  SerialHttpClient::HttpResponse reply;
  bool gotReply = false;
  const auto begin = Clock::now();
  EXPECT_TRUE(Peer::Probe(client, 500, reply, gotReply));
  // Well under the budget of 500 ms, which shows that the reply ends the wait instead of the wait
  // running out.
  EXPECT_LT(Clock::now() - begin, 450ms);
  EXPECT_TRUE(gotReply);
  EXPECT_EQ(reply.status, 200);
  bool httpsOn = false;
  EXPECT_TRUE(ParseHttpsOnSetting(reply.body, httpsOn));
  EXPECT_TRUE(httpsOn);
  // The reply took the probe's own entry off the queue. An entry left behind would be paired with
  // the next answer.
  EXPECT_EQ(Peer::PathQueueSize(client), 0u);
  EXPECT_FALSE(Peer::ProbeArmed(client));
  const auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw,
            "GET /ctrl/getbatch?catalog=security HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_TRUE(sim.UnexpectedFrames().empty());
}

TEST_F(SecurityProbeTest, AnUnansweredProbeWaitsItsTimeAnswersPingsAndRollsBack) {
  sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::Silent);
  sim.SetAutoPing(100);
  SerialHttpClient::HttpResponse reply;
  // Starts as true so that the false checked below must have been written by Probe.
  bool gotReply = true;
  const auto begin = Clock::now();
  // True means that the probe went out, not that it was answered; gotReply tells the two apart.
  // False is kept for a full queue or a failed write.
  EXPECT_TRUE(Peer::Probe(client, 500, reply, gotReply));
  const auto elapsed = Clock::now() - begin;
  sim.SetAutoPing(0);
  // Pings arrive all through the wait. The lower bound shows that they do not end it early, the
  // upper bound that they do not keep prolonging it.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_FALSE(gotReply);
  EXPECT_EQ(Peer::PathQueueSize(client), 0u);
  EXPECT_FALSE(Peer::ProbeArmed(client));
  // A ping every 100 ms over 500 ms makes about five; three leaves room for a slow machine.
  EXPECT_GE(sim.PongCount(), 3);
  EXPECT_TRUE(EventFields("security_probe_connect_timeout_rollback_mismatch").empty());
}

TEST_F(SecurityProbeTest, TheRollbackTakesTheOldestEntryAndSaysSo) {
  sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::Silent);
  // Puts an older entry in front of the probe's. The queue goes from [77] to [77, 0], and the
  // rollback after the timeout pops the front, which is 77, so that the probe's own id 0 is what
  // remains.
  ASSERT_EQ(Peer::Push(client, 77, "/ctrl/get?k=iso"), 0);
  SerialHttpClient::HttpResponse reply;
  bool gotReply = false;
  EXPECT_TRUE(Peer::Probe(client, 200, reply, gotReply));
  EXPECT_EQ(EventFields("security_probe_connect_timeout_rollback_mismatch"),
            std::vector<std::string>{"expect_id=0 popped_id=77"});
  ASSERT_EQ(Peer::PathQueueSize(client), 1u);
  EXPECT_EQ(Peer::QueueFrontId(client), 0u);
}

TEST_F(SecurityProbeTest, SilenceDecidesForHttpsAfterTheProbesBudget) {
  sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::Silent);
  // False tells the caller that the open link no longer fits the endpoint: the decision moved it
  // from port 80 to https on 443. A decision for http returns true.
  EXPECT_FALSE(Peer::Detect(client));
  const auto lines = LogTexts();
  const size_t sent = IndexOfText(lines, "[SEC_CMD_TO_COM] id=0 path=/ctrl/getbatch?catalog=security");
  const size_t decided = IndexOfText(lines, "evt=endpoint_detect result=https port=443 mode_changed=1");
  ASSERT_NE(sent, std::string::npos);
  ASSERT_NE(decided, std::string::npos);
  EXPECT_GE(StampMs(lines[decided]) - StampMs(lines[sent]), 500);
  EXPECT_EQ(client.GetEndpoint().scheme, Scheme::Https);
  EXPECT_TRUE(client.IsEndpointAutoDetected());
  // Decided once per arming: the next pass costs nothing.
  EXPECT_TRUE(Peer::Detect(client));
  EXPECT_EQ(ProbeRequests(sim), 1u);
}

TEST_F(SecurityProbeTest, AFullPathQueueOrAFailedWriteSendsNothingAndDecidesForHttps) {
  // Fills the queue to its limit of 4096 directly, with nothing written to the port. The ids start
  // at 100 to stay clear of the probe's.
  for (uint64_t id = 100; Peer::PathQueueSize(client) < 4096; ++id) Peer::Push(client, id, "/ctrl/get?k=iso");
  SerialHttpClient::HttpResponse reply;
  bool gotReply = false;
  EXPECT_FALSE(Peer::Probe(client, 500, reply, gotReply));
  EXPECT_EQ(EventFields("security_probe_connect_enqueue_failed"), std::vector<std::string>{"rc=-11"});
  // Still 4096: the probe's entry was refused, so there is nothing to roll back and no waiting
  // entry may be popped in its place.
  EXPECT_EQ(Peer::PathQueueSize(client), 4096u);
  EXPECT_FALSE(Peer::ProbeArmed(client));
  EXPECT_FALSE(Peer::Detect(client));
  EXPECT_EQ(EventFields("endpoint_detect"), std::vector<std::string>{"result=https port=443 mode_changed=1"});

  // Detect stored https on 443 and raised the flag. Both are put back so that the second half
  // starts from an armed Auto endpoint again.
  Peer::SetDetected(client, false);
  client.SetEndpoint(Endpoint(Scheme::Auto, "127.0.0.1", 80));
  // With room in the queue and the port gone, the write is the step that fails.
  Peer::ClearQueue(client);
  Peer::ClosePort(client);
  EXPECT_FALSE(Peer::Probe(client, 500, reply, gotReply));
  EXPECT_EQ(EventFields("security_probe_connect_send_failed"), std::vector<std::string>{""});
  EXPECT_FALSE(Peer::ProbeArmed(client));
  // Gives bytes that were sent by mistake time to reach the simulator before the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ProbeRequests(sim), 0u);
}

TEST_F(SecurityProbeTest, RearmOnlyTakesADetectedEndpointBackToAuto) {
  // An endpoint with an explicit scheme was never detected, so Rearm has to refuse and leave it
  // whole, port 8080 included. Detect then returns true without a probe.
  client.SetEndpoint(Endpoint(Scheme::Http, "camera.local", 8080, true));
  EXPECT_FALSE(Peer::Rearm(client, "read_error"));
  EXPECT_TRUE(EventFields("endpoint_probe_rearmed").empty());
  EXPECT_EQ(client.GetEndpoint().scheme, Scheme::Http);
  EXPECT_EQ(client.GetEndpoint().targetPort, 8080);
  EXPECT_TRUE(Peer::Detect(client));
  EXPECT_EQ(ProbeRequests(sim), 0u);

  sim.SetSecurityProbeMode(CameraSimulator::ProbeMode::HttpsOff);
  // Running total over both rounds, since the simulator keeps its record: round one expects 1 and
  // then 2, round two expects 3 and then 4.
  size_t probes = 0;
  for (const char* reason : {"read_error", "read_timeout_pending"}) {
    SCOPED_TRACE(reason);
    // The round before ended with a detected http endpoint; setting Auto again clears the flag, so
    // this round's Detect probes.
    client.SetEndpoint(Endpoint(Scheme::Auto, "camera.local", 80, true));
    ASSERT_TRUE(Peer::Detect(client));
    ASSERT_EQ(ProbeRequests(sim), ++probes);
    ASSERT_TRUE(client.IsEndpointAutoDetected());
    EXPECT_TRUE(Peer::Rearm(client, reason));
    EXPECT_EQ(EventFields("endpoint_probe_rearmed").back(), std::string("reason=") + reason);
    const auto endpoint = client.GetEndpoint();
    EXPECT_EQ(endpoint.scheme, Scheme::Auto);
    EXPECT_EQ(endpoint.targetPort, 80);
    EXPECT_EQ(endpoint.host, "camera.local");
    EXPECT_TRUE(endpoint.tlsVerifyPeer);
    EXPECT_FALSE(client.IsEndpointAutoDetected());
    EXPECT_FALSE(Peer::Rearm(client, reason));  // once per detection
    // Armed again: the next detection sends a new probe.
    EXPECT_TRUE(Peer::Detect(client));
    EXPECT_EQ(ProbeRequests(sim), ++probes);
  }
}

}  // namespace

#pragma once
// A simulated camera on a real pseudo-terminal, for tests of the host side of
// the camera link. The code under test opens PortPath() as its serial port;
// the simulator plays the camera on the master end: it answers the channel
// handshake, pings, and serves HTTP/1.1 on data channel 1, in plain text for
// port 80 and inside TLS (test certificate) for port 443. Every frame in both
// directions is recorded, and anything the host should never send lands in
// UnexpectedFrames(), which a test asserts empty.
//
//   CameraSimulator sim;                       // default answers, probe "off"
//   sim.Start();
//   client.Start(sim.PortPath(), 115200);
//   ASSERT_TRUE(sim.WaitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(sim.Requests()[0].target, "/ctrl/get?k=iso");
//   EXPECT_TRUE(sim.UnexpectedFrames().empty());
//
// Threads: one simulator thread polls the pty and does all link, HTTP and TLS
// work. Every public member may be called from any other thread; one mutex
// guards all state. The Responder and the frame observer run on the
// simulator thread without that mutex held, so they may call public members
// (but must not call Stop(), and must return quickly).
//
// Linux only; this is a fixture, not part of the service.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CameraSimulatorOptions {
  // PEM texts of the TLS server certificate (chain) and key; empty means the
  // process-wide test certificate (GetTestCertificates()).
  std::string tlsCertPem;
  std::string tlsKeyPem;
  bool tls12Only = false;  // offer TLS 1.2 only (to test renegotiation)
  // Right after the n-th answer on a TLS 1.3 channel (counted per channel),
  // a KeyUpdate that asks the host to update its keys too; 0: never.
  int tlsKeyUpdateAfterAnswers = 0;
  // Keep every frame in Frames()/SentFrames(). A long-running simulator
  // (the camera_sim program) turns this off and uses the frame observer.
  bool recordFrames = true;
};

class CameraSimulator {
 public:
  using Clock = std::chrono::steady_clock;

  // How the camera answers the host's new-channel message.
  enum class ChannelUp {
    Immediately,  // channel up right away
    AfterDelay,   // channel up `param` ms after each new-channel message
    Never,        // no answer at all
    OnNthRequest  // ignore new-channel messages until the `param`-th one (1-based,
                  // counted from the SetChannelUpPolicy call), answer it and later ones
  };

  // The answer to "/ctrl/getbatch?catalog=security".
  enum class ProbeMode {
    HttpsOn,      // 200, body holds {"key":"https_on","value":"on"}
    HttpsOff,     // 200, the same with "off" (the default)
    NotFound,     // 404 with a small JSON body
    Redirect307,  // 307 with a Location header
    Silent        // no answer
  };

  struct ReceivedRequest {
    Clock::time_point at;  // when its last byte arrived
    uint16_t port = 0;     // target port of the channel that carried it (80/443)
    bool tls = false;      // it came inside TLS
    std::string method, target, version;  // "GET", "/ctrl/get?k=iso", "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;
    std::string raw;  // the whole request as received
    // Value of the first header of that name (case-insensitive); nullopt if absent.
    std::optional<std::string> Header(const std::string& name) const;
  };

  struct FrameRecord {
    Clock::time_point at;
    bool fromHost = true;
    uint16_t channel = 0;
    uint16_t payloadLength = 0;
    // Control frames (channel 0) only; controlType is 0xFFFF when the payload is
    // too short for its type.
    uint16_t controlType = 0;
    uint16_t controlChannel = 0;
    uint16_t targetPort = 0;
    std::vector<uint8_t> bytes;  // the whole frame, header included
    bool IsControl(uint16_t type) const { return channel == 0 && controlType == type; }
  };

  // Returns the raw answer bytes to send on the channel (plain or through TLS),
  // or nullopt to stay silent. DefaultAnswer(request) gives the built-in one.
  using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;
  using FrameObserver = std::function<void(const FrameRecord&)>;

  explicit CameraSimulator(CameraSimulatorOptions options = {});
  ~CameraSimulator();  // Stop()
  CameraSimulator(const CameraSimulator&) = delete;
  CameraSimulator& operator=(const CameraSimulator&) = delete;

  // The pty slave path that the host opens. Valid from construction on.
  const std::string& PortPath() const { return portPath_; }
  // Starts the simulator thread; frames the host wrote before are read then.
  void Start();
  // Stops and joins the thread; the pty stays open. Idempotent.
  void Stop();

  // ---- link behaviour --------------------------------------------------
  void SetChannelUpPolicy(ChannelUp policy, int param = 0);
  // Camera-initiated messages for channel 1. Down also drops the channel's
  // HTTP and TLS state, as the TCP connection behind it is gone; up opens it
  // again to the last requested port (80 before any request).
  void SendChannelDown();
  void SendChannelUp();
  void SendPing();
  // Sends a ping every intervalMs milliseconds; 0 turns it off.
  void SetAutoPing(int intervalMs);
  // Fault: on the first TLS record of a handshake on port 443, answer with
  // channel down instead of a ServerHello.
  void SetChannelDownOnTlsHello(bool on);

  // ---- HTTP on channel 1 -----------------------------------------------
  // Tried after SetResponse overrides and before the defaults; empty resets.
  void SetResponder(Responder responder);
  // Fixed answer for requests whose request line starts with `match`
  // ("GET /ctrl/pt"), or, when `match` starts with '/', whose target starts
  // with it. Later calls for the same `match` replace earlier ones.
  void SetResponse(const std::string& match, std::string rawAnswer);
  void ClearResponses();
  void SetSecurityProbeMode(ProbeMode mode);
  void SetProperty(const std::string& key, const std::string& value);  // "/ctrl/get?k="
  void SetPanTilt(int pan, int tilt);
  void SetThumbnailSize(size_t bytes);  // "/app_data/thm_*.jpg" body size (default 16384)
  // Every answer is sent this many milliseconds after its request arrived
  // (answers keep their order).
  void SetAnswerDelay(int ms);
  // A slow link: the answer's data frames (of SetAnswerFrameSize) leave one
  // every `ms` milliseconds, pings in between; 0 (the default) sends each
  // answer at once. Later answers wait for the last frame.
  void SetAnswerPace(int ms);
  // Largest data-frame payload the camera sends (1 to 65535, default 65535).
  void SetAnswerFrameSize(size_t bytes);
  // The built-in answer for a request (nullopt for the silent probe mode).
  std::optional<std::string> DefaultAnswer(const ReceivedRequest& request) const;

  // Builds an HTTP/1.1 answer with Content-Length and "Connection: keep-alive".
  // A contentLength larger than body.size() gives an answer that never ends.
  static std::string MakeAnswer(int status, const std::string& reason,
                                const std::string& contentType, const std::string& body,
                                const std::string& extraHeaders = "",
                                std::optional<size_t> contentLength = std::nullopt);
  // The deterministic fake JPEG served for a thumbnail target: starts FF D8 FF,
  // ends FF D9, `size` bytes (at least 6), content derived from the target.
  static std::string FakeJpeg(const std::string& target, size_t size);

  // ---- raw faults --------------------------------------------------------
  void SendGarbage(const std::vector<uint8_t>& bytes);  // bytes as they are
  void SendRawFrame(uint16_t channel, const std::vector<uint8_t>& payload);
  // Bytes into the channel-1 stream as the camera's web server would send
  // them: through TLS when the channel is a TLS one, framed by the frame size.
  void SendOnChannel(const std::string& bytes);
  // TLS actions on the current 443 channel; false when there is no session
  // or TlsTestServer refuses.
  bool RequestTlsRenegotiation();
  bool RequestTlsKeyUpdate();
  bool SendTlsCloseNotify();
  // Closes the pty master: the host sees a hang-up; nothing is sent or read
  // afterwards. Works while running or stopped.
  void ClosePty();

  // ---- records ------------------------------------------------------------
  std::vector<FrameRecord> Frames() const;      // received from the host
  std::vector<FrameRecord> SentFrames() const;  // sent to the host
  std::vector<ReceivedRequest> Requests() const;
  // Descriptions of everything the host should not have sent: frames on other
  // channels, camera-only or unknown control types, short control frames,
  // channels other than 1, ports other than 80/443, data while the channel is
  // not up, pongs without a ping, unparseable HTTP.
  std::vector<std::string> UnexpectedFrames() const;
  std::vector<std::string> TlsErrors() const;  // failed TLS input on port 443
  int NewChannelCount() const;
  int LastNewChannelPort() const;  // 0 before the first
  int CloseChannelCount() const;
  int PingCount() const;
  int PongCount() const;
  bool ChannelIsUp() const;
  bool TlsHandshakeDone() const;  // on the current channel
  void ClearRecords();            // frames, requests, unexpected, TLS errors, counters
  // Block until the predicate holds for Frames() or the time-out passes. The
  // predicate runs under the simulator's lock: it must not call its members.
  bool WaitForFrames(const std::function<bool(const std::vector<FrameRecord>&)>& predicate,
                     std::chrono::milliseconds timeout) const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Called on the simulator thread for every frame in either direction.
  void SetFrameObserver(FrameObserver observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string portPath_;
};

/*
 * Plays the camera's end of a pseudo-terminal link, with a small web server behind channel 1, and
 * records the traffic for tests to check. One thread loops through posted commands, due answers,
 * pending output and a poll, then decodes what the host sent. Control frames open and close the
 * channel; data frames feed an HTTP parser, through TLS on port 443, and the requests found are
 * answered by an override, a responder or the built-in answers. Setters run as commands on that
 * thread, while getters copy state under the shared mutex. Each channel reset raises an epoch,
 * which voids answers still waiting for the old channel.
 */
#include "tests/support/camera_simulator.h"

#include "bridge/byte_buffer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tls_test_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The link protocol as the camera reads and writes it, written here on its
// own rather than taken from the service's codec, so that a fault shared by
// both sides cannot pass unseen.
constexpr size_t kFrameHeaderSize = 4;
// Control types are the first two payload bytes of a frame on channel 0. The host may send pong,
// new channel and close channel; ping, up and down are the camera's own, and OnControl reports
// them when they come from the host.
constexpr uint16_t kPing = 0;
constexpr uint16_t kPong = 1;
constexpr uint16_t kNewChannel = 2;
constexpr uint16_t kCloseChannel = 3;
constexpr uint16_t kChannelUpType = 4;
constexpr uint16_t kChannelDownType = 5;
constexpr uint16_t kShortControl = 0xFFFF;  // a control frame too short for its type

uint16_t BigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void PutBigEndian16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value & 0xFF);
}

// One frame as the camera sees it.
struct WireFrame {
  // The fields start at zero so that those a frame does not carry read as 0 in the records.
  uint16_t payloadLength = 0;
  uint16_t channel = 0;
  uint16_t controlType = 0;  // channel 0; kShortControl when the payload is too short
  uint16_t controlChannel = 0;
  uint16_t targetPort = 0;
  // Points into the buffer that was decoded and owns nothing, so it is valid only until that
  // buffer is changed or consumed.
  const uint8_t* payload = nullptr;
};

// The length of the whole frame at the front of bytes, or 0 while it is incomplete.
size_t DecodeWireFrame(const uint8_t* bytes, size_t size, WireFrame& frame) {
  if (size < kFrameHeaderSize) return 0;
  // Clears what an earlier decode left, since a data frame returns before the control fields are
  // set.
  frame = WireFrame();
  frame.payloadLength = BigEndian16(bytes);
  frame.channel = BigEndian16(bytes + 2);
  const size_t total = kFrameHeaderSize + frame.payloadLength;
  if (size < total) return 0;
  frame.payload = bytes + kFrameHeaderSize;
  if (frame.channel != 0) return total;
  // Arguments the type needs: new channel two, close/up/down one, others none.
  if (frame.payloadLength < 2) {
    frame.controlType = kShortControl;
    return total;
  }
  frame.controlType = BigEndian16(frame.payload);
  const size_t arguments = frame.controlType == kNewChannel                     ? 2
                           : frame.controlType >= 3 && frame.controlType <= 5 ? 1
                                                                              : 0;
  // The type takes two bytes and each argument two more, so a new channel needs 6 payload bytes
  // and a close 4. A longer payload is accepted and its extra bytes are ignored.
  if (frame.payloadLength < 2 + 2 * arguments) {
    frame.controlType = kShortControl;
    return total;
  }
  if (arguments >= 1) frame.controlChannel = BigEndian16(frame.payload + 2);
  if (arguments >= 2) frame.targetPort = BigEndian16(frame.payload + 4);
  return total;
}

constexpr uint16_t kDataChannel = 1;
// A larger data frame from the host is reported as unexpected, but its payload is still processed.
constexpr size_t kMaxHostDataPayload = 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;
// Compared with the whole target, query included, so the same path with other parameters does not
// count as the probe.
const char kProbePath[] = "/ctrl/getbatch?catalog=security";

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for the negative values that a plain
  // char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips spaces and tabs at both ends; a text made up of nothing else becomes empty.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Value of a query parameter of the target; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t query = target.find('?');
  if (query == std::string::npos) return "";
  size_t pos = query + 1;
  while (pos <= target.size()) {
    size_t end = target.find('&', pos);
    if (end == std::string::npos) end = target.size();
    std::string item = target.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

// Without a '?' find returns npos, and substr then keeps the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Keeps log and unexpected-frame texts readable whatever the host sent.
std::string Printable(const std::string& bytes, size_t max = 80) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A setting of the camera: its current value and the choices reported in "opts". Empty opts are
// reported as an empty list.
struct Property {
  std::string value;
  std::vector<std::string> opts;
};

std::map<std::string, Property> DefaultProperties() {
  return {
      {"iso", {"800", {"100", "200", "400", "800", "1600", "3200"}}},
      {"wb", {"auto", {"auto", "manual"}}},
      {"ev", {"0", {"-2", "-1", "0", "1", "2"}}},
      {"shutter_angle", {"180", {"90", "180", "270", "360"}}},
      {"focus", {"auto", {"auto", "manual"}}},
      {"zoom", {"0", {}}},
      {"brightness", {"50", {}}},
      {"contrast", {"50", {}}},
      {"saturation", {"50", {}}},
      {"sharpness", {"50", {}}},
  };
}

// Quotes the text and puts a backslash before each quote or backslash, so that a key taken from
// the request cannot end the JSON string early.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Compares names without regard to case and returns the first match in the order received. An
// absent header gives nullopt, which differs from a header present with an empty value.
std::optional<std::string> CameraSimulator::ReceivedRequest::Header(const std::string& name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// All state below is guarded by `mutex`. The channel's stream state (http,
// tls, up, epoch) is changed only on the simulator thread, or by any thread
// while that thread is not running, so the simulator thread may drop the
// mutex around the responder without the channel changing under it.
struct CameraSimulator::Impl {
  struct Scheduled {
    // kAnswer is a whole answer and counts towards the TLS key update; kAnswerPiece is one part of
    // a paced answer and goes out through SendStream without being counted.
    enum Kind { kChannelUp, kAnswer, kAnswerPiece } kind;
    Clock::time_point due;
    uint64_t epoch;  // dropped when the channel was reset since
    std::string bytes;
  };

  Impl(CameraSimulator& owner, CameraSimulatorOptions o) : self(owner), options(std::move(o)) {}

  CameraSimulator& self;
  CameraSimulatorOptions options;
  PtyPair pty;
  // An eventfd that joins the pty in poll, so that Post and Stop can end the thread's wait at
  // once.
  int wakeFd = -1;
  std::thread thread;
  // Lets Post recognise a call made from the simulator thread itself, for example by a responder,
  // which must not wait for its own loop.
  std::thread::id threadId;
  std::atomic<bool> running{false};

  mutable std::mutex mutex;
  // Notified when records, channel state or finished commands change; the Wait methods and Post
  // check their own conditions again on each wake-up.
  mutable std::condition_variable changed;

  // Commands of other threads, run by the simulator thread; `done` counts them.
  std::deque<std::function<void()>> commands;
  // Commands run in the order posted, so a caller whose ticket is 3 is finished once commandsDone
  // reaches 3.
  uint64_t commandsPosted = 0;
  uint64_t commandsDone = 0;

  // Configuration.
  ChannelUp policy = ChannelUp::Immediately;
  // Its meaning depends on the policy: milliseconds for AfterDelay, a request count for
  // OnNthRequest, unused by the other two.
  int policyParam = 0;
  int newChannelsSincePolicy = 0;
  ProbeMode probe = ProbeMode::HttpsOff;
  std::map<std::string, Property> properties = DefaultProperties();
  int pan = 0, tilt = 0;
  size_t thumbnailSize = 16384;
  int answerDelayMs = 0;
  int answerPaceMs = 0;
  // The most payload bytes in one data frame to the host. It must stay from 1 to 65535: zero would
  // keep QueueData from advancing, and more would not fit the 16-bit length field.
  size_t frameSize = 65535;
  int autoPingMs = 0;
  Clock::time_point nextPing;
  bool downOnTlsHello = false;
  Responder responder;
  std::vector<std::pair<std::string, std::string>> overrides;
  FrameObserver observer;

  // Link and channel state.
  ByteBuffer linkIn;
  // Bytes waiting for the pty; WriteOut sends as much as the host has room for and leaves the rest
  // here.
  ByteBuffer out;
  bool ptyClosed = false;
  bool channelUp = false;
  uint16_t channelPort = 80;
  // Raised by each ResetChannel. Scheduled items carry the value they were made under, and RunDue
  // drops them when it no longer matches.
  uint64_t epoch = 0;
  // Decrypted or plain request bytes not yet parsed. Requests may be split over frames in any way,
  // so they are gathered here as one stream.
  std::string httpIn;
  std::unique_ptr<TlsTestServer> tls;
  bool tlsBroken = false;
  int tlsAnswersSent = 0;  // answers sent on the current TLS channel
  std::deque<Scheduled> scheduled;
  Clock::time_point lastAnswerDue;
  std::vector<ReceivedRequest> parsed;  // waiting for their answers

  // Records.
  std::vector<FrameRecord> frames, sentFrames;
  // Copies for the observer, kept apart from the records because it is called later, with the
  // mutex released.
  std::vector<FrameRecord> toObserve;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> unexpected, tlsErrors;
  int newChannels = 0, lastNewChannelPort = 0, closeChannels = 0, pings = 0, pongs = 0;

  // ---- called with the mutex held -------------------------------------
  void Record(const uint8_t* bytes, size_t size, bool fromHost) {
    FrameRecord record;
    record.at = Clock::now();
    record.fromHost = fromHost;
    WireFrame frame;
    if (DecodeWireFrame(bytes, size, frame) != 0) {
      record.channel = frame.channel;
      record.payloadLength = frame.payloadLength;
      if (frame.channel == 0) {
        record.controlType = frame.controlType;
        record.controlChannel = frame.controlChannel;
        record.targetPort = frame.targetPort;
      }
    }
    record.bytes.assign(bytes, bytes + size);
    // The observer's copy must be made first, as the next step moves the record away.
    if (observer) toObserve.push_back(record);
    if (options.recordFrames) (fromHost ? frames : sentFrames).push_back(std::move(record));
    changed.notify_all();
  }

  void Unexpected(const std::string& what) {
    unexpected.push_back(what);
    changed.notify_all();
  }

  // Builds the header and payload as one block, so nothing can land in the middle of a frame. The
  // size must fit 16 bits, which callers ensure. The frame is recorded when queued, not when
  // written, and is recorded even after the pty was closed, when its bytes go nowhere.
  void QueueFrame(uint16_t channel, const uint8_t* payload, size_t size) {
    uint8_t header[kFrameHeaderSize];
    PutBigEndian16(header, static_cast<uint16_t>(size));
    PutBigEndian16(header + 2, channel);
    std::vector<uint8_t> frame(header, header + kFrameHeaderSize);
    frame.insert(frame.end(), payload, payload + size);
    Record(frame.data(), frame.size(), false);
    if (!ptyClosed) out.Append(frame.data(), frame.size());
  }

  // Sends the type alone, or the type and a channel. Channel up for channel 1 has the payload 00
  // 04 00 01, so the frame on the wire is 00 04 00 00 00 04 00 01.
  void QueueControl(uint16_t type, uint16_t channel, bool withChannel) {
    uint8_t payload[4] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xFF),
                          static_cast<uint8_t>(channel >> 8),
                          static_cast<uint8_t>(channel & 0xFF)};
    QueueFrame(0, payload, withChannel ? 4 : 2);
  }

  // Cuts a stream into frames: 2500 bytes with a frameSize of 1000 become 1000, 1000 and 500. No
  // bytes means no frame.
  void QueueData(const uint8_t* bytes, size_t size) {
    for (size_t pos = 0; pos < size; pos += frameSize) {
      QueueFrame(kDataChannel, bytes + pos, std::min(frameSize, size - pos));
    }
  }

  // The TLS server only gathers its output, so this must follow each step that may produce some,
  // or the host would never receive it.
  void FlushTls() {
    if (!tls) return;
    std::vector<uint8_t> cipher = tls->TakeCiphertext();
    QueueData(cipher.data(), cipher.size());
  }

  // The web server's side of the channel: plain, or TLS when it is a 443 one.
  // An answer of the camera's web server, with the key update that the
  // options may ask for behind it.
  void SendAnswer(const std::string& bytes) {
    SendStream(bytes);
    if (!tls || !tls->HandshakeDone()) return;
    // The test for equality makes the key update happen once per channel, right behind the answer
    // with that number. The count is raised before the comparison, so an option of 0 never
    // matches.
    if (++tlsAnswersSent != options.tlsKeyUpdateAfterAnswers) return;
    if (!tls->RequestKeyUpdate()) tlsErrors.push_back("key update: " + tls->LastError());
    FlushTls();
  }

  // Encrypts only once a handshake is complete; before that, or on a plain channel, the bytes go
  // out as they are. It does not look at channelUp, so SendOnChannel can also put data on a
  // channel that is down.
  void SendStream(const std::string& bytes) {
    if (tls && tls->HandshakeDone()) {
      if (!tls->Send(bytes)) tlsErrors.push_back("send: " + tls->LastError());
      FlushTls();
      return;
    }
    QueueData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // Drops all that belongs to the current connection: unread input, the TLS session and requests
  // not yet answered. Scheduled items stay queued, but the new epoch makes them void. It sends
  // nothing to the host; SendDown does that as well.
  void ResetChannel() {
    channelUp = false;
    httpIn.clear();
    tls.reset();
    tlsBroken = false;
    tlsAnswersSent = 0;
    parsed.clear();
    ++epoch;
    changed.notify_all();
  }

  // Starts from a clean channel even when one is already up. The TLS server is created before the
  // up frame is queued, so it is there for the host's first data.
  void OpenChannel() {
    ResetChannel();
    channelUp = true;
    if (channelPort == 443) {
      TlsTestServerOptions tlsOptions;
      tlsOptions.tls12Only = options.tls12Only;
      tlsOptions.certPem = options.tlsCertPem;
      tlsOptions.keyPem = options.tlsKeyPem;
      tls = std::make_unique<TlsTestServer>(tlsOptions);
    }
    QueueControl(kChannelUpType, kDataChannel, true);
  }

  void SendDown() {
    ResetChannel();
    QueueControl(kChannelDownType, kDataChannel, true);
  }

  // Counts every request in newChannels, but only those for channel 1 on port 80 or 443 towards
  // the policy. A request for another channel leaves channel 1 untouched, while one for channel 1
  // ends the existing connection whatever the policy then decides.
  void OnNewChannel(const WireFrame& frame) {
    ++newChannels;
    lastNewChannelPort = frame.targetPort;
    if (frame.controlChannel != kDataChannel) {
      Unexpected("new channel for channel " + std::to_string(frame.controlChannel));
      return;
    }
    ResetChannel();
    channelPort = frame.targetPort;
    if (frame.targetPort != 80 && frame.targetPort != 443) {
      Unexpected("new channel to port " + std::to_string(frame.targetPort));
      // Nothing listens there inside the camera: the connection fails.
      QueueControl(kChannelDownType, kDataChannel, true);
      return;
    }
    ++newChannelsSincePolicy;
    switch (policy) {
      case ChannelUp::Immediately:
        OpenChannel();
        break;
      case ChannelUp::AfterDelay:
        // Stamped with the epoch set by the reset above, so a close or another new channel before
        // the delay is over cancels this opening.
        scheduled.push_back({Scheduled::kChannelUp,
                             Clock::now() + std::chrono::milliseconds(policyParam), epoch, {}});
        break;
      case ChannelUp::Never:
        break;
      case ChannelUp::OnNthRequest:
        // With a param of 3 the first two requests get no reply and the third opens the channel.
        // Later ones open it too, until the policy is set again and the count returns to 0.
        if (newChannelsSincePolicy >= policyParam) OpenChannel();
        break;
    }
  }

  void OnControl(const WireFrame& frame) {
    switch (frame.controlType) {
      case kShortControl:
        Unexpected("control frame too short, payload length " +
                   std::to_string(frame.payloadLength));
        break;
      case kPong:
        ++pongs;
        // Each pong must have a ping before it, so the pong count may reach the ping count but not
        // pass it.
        if (pongs > pings) Unexpected("pong without a ping");
        break;
      case kNewChannel:
        OnNewChannel(frame);
        break;
      case kCloseChannel:
        ++closeChannels;
        if (frame.controlChannel != kDataChannel) {
          Unexpected("close channel for channel " + std::to_string(frame.controlChannel));
          break;
        }
        ResetChannel();
        break;
      case kPing:
      case kChannelUpType:
      case kChannelDownType:
        Unexpected("camera-only control type " + std::to_string(frame.controlType) +
                   " from the host");
        break;
      default:
        Unexpected("unknown control type " + std::to_string(frame.controlType));
        break;
    }
  }

  // Frames that arrive while the channel is down are reported and dropped. Plain data goes
  // straight to the parser; TLS data passes the server first, and only the plaintext it releases
  // is parsed.
  void OnData(const WireFrame& frame) {
    if (frame.channel != kDataChannel) {
      Unexpected("data frame on channel " + std::to_string(frame.channel));
      return;
    }
    if (frame.payloadLength > kMaxHostDataPayload) {
      Unexpected("data frame with " + std::to_string(frame.payloadLength) + " payload bytes");
    }
    if (!channelUp) {
      Unexpected("data frame of " + std::to_string(frame.payloadLength) +
                 " bytes while channel 1 is not up");
      return;
    }
    if (frame.payloadLength == 0) return;
    if (!tls) {
      httpIn.append(reinterpret_cast<const char*>(frame.payload), frame.payloadLength);
      ParseHttp(false);
      return;
    }
    if (tlsBroken) return;  // a real server has dropped the connection by now
    // The first bytes that arrive before the handshake is complete bring the channel down, before
    // the TLS server has seen them.
    if (downOnTlsHello && !tls->HandshakeDone()) {
      SendDown();
      return;
    }
    bool ok = tls->FeedCiphertext(frame.payload, frame.payloadLength);
    // Flushes before looking at ok, so that whatever the server produced on a failed step still
    // reaches the host.
    FlushTls();
    if (!ok) {
      tlsErrors.push_back(tls->LastError());
      tlsBroken = true;
      changed.notify_all();
      return;
    }
    std::vector<uint8_t> plain = tls->TakePlaintext();
    httpIn.append(plain.begin(), plain.end());
    ParseHttp(true);
  }

  // Takes every complete request off the front of the channel stream.
  void ParseHttp(bool overTls) {
    for (;;) {
      size_t end = httpIn.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (httpIn.size() > kMaxHeaderBlock) {
          Unexpected("http: no header end within " + std::to_string(httpIn.size()) + " bytes");
          httpIn.clear();
        }
        return;
      }
      ReceivedRequest request;
      request.port = channelPort;
      request.tls = overTls;
      // The header block is cut before its last CRLF, so each line but the last still ends in '\r'
      // after getline and has to lose it.
      std::istringstream lines(httpIn.substr(0, end));
      std::string line;
      std::getline(lines, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream words(line);
      std::string extra;
      // A short request line leaves some fields empty, and a fourth word lands in extra; either
      // makes the line bad.
      words >> request.method >> request.target >> request.version >> extra;
      bool good = !request.method.empty() && !request.target.empty() &&
                  StartsWith(request.version, "HTTP/") && extra.empty();
      size_t contentLength = 0;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
          Unexpected("http: bad header line \"" + Printable(line) + "\"");
          continue;
        }
        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        if (Lower(line.substr(0, colon)) == "content-length") {
          const std::string value = Trim(line.substr(colon + 1));
          char* stop = nullptr;
          unsigned long long n = std::strtoull(value.c_str(), &stop, 10);
          // An overflowing number makes strtoull return its largest value, which the size limit
          // then refuses. A refused value leaves contentLength as it was, which is 0 unless an
          // earlier header set it.
          if (value.empty() || *stop != '\0' || n > kMaxRequestBody) {
            Unexpected("http: bad Content-Length \"" + Printable(value) + "\"");
          } else {
            contentLength = static_cast<size_t>(n);
          }
        }
      }
      const size_t total = end + 4 + contentLength;
      // "GET / HTTP/1.1" with no headers has end = 14 and total = 18. While body bytes are missing
      // nothing is removed, and the request is parsed again from its start when more data arrives.
      if (httpIn.size() < total) return;
      request.raw = httpIn.substr(0, total);
      request.body = httpIn.substr(end + 4, contentLength);
      // Removed before the request line is judged, so a bad request does not block the ones behind
      // it.
      httpIn.erase(0, total);
      request.at = Clock::now();
      if (!good) {
        Unexpected("http: bad request line \"" + Printable(request.raw.substr(0, 80)) + "\"");
        // Answered here and not added to requests, so neither the responder nor WaitForRequests
        // sees it.
        SendStream(MakeAnswer(400, "Bad Request", "application/json",
                              "{\"code\":-1,\"desc\":\"bad request\"}"));
        continue;
      }
      // Kept twice: requests is the lasting record for tests, parsed is the work list that
      // AnswerParsed empties.
      requests.push_back(request);
      parsed.push_back(std::move(request));
      changed.notify_all();
    }
  }

  // A read from the pty may end inside a frame or hold several, so bytes are gathered in linkIn
  // and complete frames taken off one by one.
  void HandleHostBytes(const uint8_t* data, size_t size) {
    linkIn.Append(data, size);
    for (;;) {
      WireFrame frame;
      size_t used = DecodeWireFrame(linkIn.data(), linkIn.size(), frame);
      if (used == 0) return;
      Record(linkIn.data(), used, true);
      if (frame.channel == 0) {
        OnControl(frame);
      } else {
        OnData(frame);
      }
      // Must come after the handlers, because frame.payload points into linkIn.
      linkIn.Consume(used);
    }
  }

  void RunDue(Clock::time_point now) {
    if (autoPingMs > 0 && now >= nextPing) {
      ++pings;
      QueueControl(kPing, 0, false);
      // Counted from now rather than from the missed time, so a late loop sends one ping and not a
      // burst.
      nextPing = now + std::chrono::milliseconds(autoPingMs);
    }
    // Answers leave in order: a later one never passes an earlier one.
    while (!scheduled.empty() && scheduled.front().due <= now) {
      Scheduled item = std::move(scheduled.front());
      scheduled.pop_front();
      // The channel was reset after this was scheduled, so it is dropped unsent.
      if (item.epoch != epoch) continue;
      if (item.kind == Scheduled::kChannelUp) {
        OpenChannel();
      } else if (item.kind == Scheduled::kAnswerPiece) {
        SendStream(item.bytes);
      } else {
        SendAnswer(item.bytes);
      }
    }
  }

  // Waits for the nearest due time, at most about 200 ms. The division rounds down, so 1 ms is
  // added: 3.4 ms becomes 4, which keeps the thread from waking just short of the due time and
  // polling again for nothing.
  int PollTimeoutMs(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::milliseconds(200);
    if (!scheduled.empty()) next = std::min(next, scheduled.front().due);
    if (autoPingMs > 0) next = std::min(next, nextPing);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<long long>(0, ms + 1));
  }

  void WriteOut() {
    while (!out.empty() && !ptyClosed) {
      ssize_t n = write(pty.MasterFd(), out.data(), out.size());
      if (n > 0) {
        out.Consume(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: the host has not read yet; POLLOUT brings us back
    }
  }

  // Closes the link for good and throws away output not yet written. It runs on the simulator
  // thread or while none runs, so the descriptor is not closed under a poll in progress.
  void ClosePtyLocked() {
    if (ptyClosed) return;
    ptyClosed = true;
    pty.CloseHold();
    pty.CloseMaster();
    out.Clear();
    ResetChannel();
  }

  // ---- the thread ---------------------------------------------------------
  void Run();
  void AnswerParsed(std::unique_lock<std::mutex>& lock);
  // Inserts before the first item that is due later, so items with the same due time keep the
  // order in which they were added.
  void Schedule(Scheduled item) {
    auto at = std::find_if(scheduled.begin(), scheduled.end(),
                           [&](const Scheduled& s) { return s.due > item.due; });
    scheduled.insert(at, std::move(item));
  }
  // Runs a command on the simulator thread and waits for it; runs it at once
  // on that thread itself or while no thread runs.
  void Post(std::function<void()> command) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running || std::this_thread::get_id() == threadId) {
      command();
      changed.notify_all();
      return;
    }
    commands.push_back(std::move(command));
    const uint64_t ticket = ++commandsPosted;
    Notify();
    changed.wait(lock, [&] { return commandsDone >= ticket; });
  }
  void Notify() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof(one));
    (void)ignored;  // a full counter already wakes the thread
  }
};

CameraSimulator::CameraSimulator(CameraSimulatorOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  portPath_ = impl_->pty.SlavePath();
  // Non-blocking, so that neither a wake-up nor draining the counter can hold up a thread.
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wakeFd < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

CameraSimulator::~CameraSimulator() {
  Stop();
  close(impl_->wakeFd);
}

// Does nothing while running, and may be called again after Stop. The mutex is held until threadId
// is set; Run takes it first, so no callback can reach Post with the id still unset.
void CameraSimulator::Start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->running) return;
  impl_->running = true;
  impl_->nextPing = Clock::now() + std::chrono::milliseconds(impl_->autoPingMs);
  impl_->thread = std::thread([this] { impl_->Run(); });
  impl_->threadId = impl_->thread.get_id();
}

// Ends the loop and joins the thread, so it must not be called from a responder or observer, where
// the thread would join itself. The channel and the records are kept.
void CameraSimulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
  }
  // Sent after running is cleared, so the woken thread sees the change and leaves the loop instead
  // of sleeping out its timeout.
  impl_->Notify();
  impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->threadId = std::thread::id();
  // Commands that raced with the stop still run, so their callers return.
  while (!impl_->commands.empty()) {
    auto command = std::move(impl_->commands.front());
    impl_->commands.pop_front();
    command();
    ++impl_->commandsDone;
  }
  impl_->changed.notify_all();
}

// Holds the mutex except while polling, sleeping or calling out. Commands come first, so a new
// setting applies to whatever is due in the same round, and WriteOut follows both so their frames
// leave before the wait.
void CameraSimulator::Impl::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<uint8_t> buffer(65536);
  while (running) {
    while (!commands.empty()) {
      auto command = std::move(commands.front());
      commands.pop_front();
      command();
      ++commandsDone;
      changed.notify_all();
    }
    RunDue(Clock::now());
    WriteOut();

    if (!toObserve.empty()) {
      std::vector<FrameRecord> batch;
      // Swapped out because other threads may use the simulator once the mutex is free. The
      // observer is copied for the same reason: a callback may replace it while the batch is being
      // delivered.
      batch.swap(toObserve);
      FrameObserver current = observer;
      lock.unlock();
      if (current) {
        for (const FrameRecord& record : batch) current(record);
      }
      lock.lock();
      // Goes back to the top, as commands may have arrived or the callback may have queued frames
      // while the mutex was released.
      continue;
    }

    pollfd fds[2] = {};
    fds[0].fd = wakeFd;
    fds[0].events = POLLIN;
    nfds_t count = 1;
    if (!ptyClosed) {
      fds[1].fd = pty.MasterFd();
      // POLLOUT is asked for only with output waiting; a writable pty would otherwise end each
      // poll at once and keep the loop spinning.
      fds[1].events = static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT));
      count = 2;
    }
    const int timeoutMs = PollTimeoutMs(Clock::now());
    lock.unlock();
    // A command posted between the unlock and this call is not missed, since its write to the
    // eventfd makes poll return immediately.
    const int ready = poll(fds, count, timeoutMs);
    if (fds[0].revents & POLLIN) {
      uint64_t value = 0;
      ssize_t ignored = read(wakeFd, &value, sizeof(value));
      (void)ignored;  // only the wake-up matters
    }
    lock.lock();
    if (ready <= 0 || ptyClosed || count < 2) continue;
    // Checked before the hang-up, so data the host left behind when closing its end is still read.
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(pty.MasterFd(), buffer.data(), buffer.size());
      if (n > 0) HandleHostBytes(buffer.data(), static_cast<size_t>(n));
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      // No slave end is open: nothing can arrive until the host opens it, so
      // do not spin on the hang-up.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    if (!parsed.empty()) AnswerParsed(lock);
  }
}

// Picks an answer for each request in order and sends or schedules it. The mutex is released
// around the responder, and a reset in that time ends the whole batch.
void CameraSimulator::Impl::AnswerParsed(std::unique_lock<std::mutex>& lock) {
  std::vector<ReceivedRequest> batch;
  batch.swap(parsed);
  const uint64_t startEpoch = epoch;
  for (const ReceivedRequest& request : batch) {
    const std::string requestLine = request.method + " " + request.target + " " + request.version;
    const std::string* fixed = nullptr;
    size_t bestLength = 0;
    for (const auto& [match, answer] : overrides) {
      // A match that begins with '/' is compared with the target, any other with the request line,
      // such as "GET /ctrl/get". The longest hit wins: "/ctrl/get" beats "/ctrl/" for
      // "/ctrl/get?k=iso". Between equal lengths the one set first stays.
      const bool hit = StartsWith(match, "/") ? StartsWith(request.target, match)
                                              : StartsWith(requestLine, match);
      if (hit && (fixed == nullptr || match.size() > bestLength)) {
        fixed = &answer;
        bestLength = match.size();
      }
    }
    std::optional<std::string> answer;
    if (fixed != nullptr) {
      answer = *fixed;
    } else {
      Responder current = responder;
      // The responder may call back into the simulator.
      lock.unlock();
      // DefaultAnswer locks the mutex itself, so it too has to be called with the mutex released.
      answer = current ? current(request) : self.DefaultAnswer(request);
      lock.lock();
    }
    if (epoch != startEpoch) return;  // the connection is gone: its answers with it
    // No answer means silence: the request stays in the records and the connection remains open.
    if (!answer) continue;
    const Clock::time_point now = Clock::now();
    // Never earlier than the answer before it. With a delay of 100 ms, requests handled at 0 and
    // 30 ms are due at 100 and 130.
    const Clock::time_point due =
        std::max(now + std::chrono::milliseconds(answerDelayMs), lastAnswerDue);
    lastAnswerDue = due;
    if (answerPaceMs > 0) {
      // A slow link: one frame's worth of the answer per pause.
      for (size_t pos = 0; pos < answer->size(); pos += frameSize) {
        // With a frameSize of 1000 and a pace of 20 ms, 2500 bytes leave as pieces at due, due +
        // 20 and due + 40. The last of these is kept in lastAnswerDue, so the next answer starts
        // no sooner than that.
        lastAnswerDue = due + std::chrono::milliseconds(answerPaceMs) * (pos / frameSize);
        Schedule({Scheduled::kAnswerPiece, lastAnswerDue, epoch, answer->substr(pos, frameSize)});
      }
      continue;
    }
    // Sent directly only when nothing is waiting; otherwise it would overtake queued answers.
    if (due <= now && scheduled.empty()) {
      SendAnswer(*answer);
    } else {
      Schedule({Scheduled::kAnswer, due, epoch, std::move(*answer)});
    }
  }
}

// ---- public API -------------------------------------------------------------

void CameraSimulator::SetChannelUpPolicy(ChannelUp policy, int param) {
  impl_->Post([this, policy, param] {
    impl_->policy = policy;
    impl_->policyParam = param;
    impl_->newChannelsSincePolicy = 0;
  });
}

void CameraSimulator::SendChannelDown() {
  impl_->Post([this] { impl_->SendDown(); });
}

void CameraSimulator::SendChannelUp() {
  impl_->Post([this] { impl_->OpenChannel(); });
}

// Counted before it is queued, so the host's pong finds a ping to match.
void CameraSimulator::SendPing() {
  impl_->Post([this] {
    ++impl_->pings;
    impl_->QueueControl(kPing, 0, false);
  });
}

// Zero or less turns the pings off. Otherwise the first one comes a full interval from now.
void CameraSimulator::SetAutoPing(int intervalMs) {
  impl_->Post([this, intervalMs] {
    impl_->autoPingMs = std::max(0, intervalMs);
    impl_->nextPing = Clock::now() + std::chrono::milliseconds(impl_->autoPingMs);
  });
}

void CameraSimulator::SetChannelDownOnTlsHello(bool on) {
  impl_->Post([this, on] { impl_->downOnTlsHello = on; });
}

void CameraSimulator::SetResponder(Responder responder) {
  impl_->Post([this, &responder] { impl_->responder = std::move(responder); });
}

// The answer is sent byte for byte, so it must be a complete HTTP response. Setting the same match
// again replaces its answer and keeps its place in the list.
void CameraSimulator::SetResponse(const std::string& match, std::string rawAnswer) {
  impl_->Post([this, &match, &rawAnswer] {
    for (auto& entry : impl_->overrides) {
      if (entry.first == match) {
        entry.second = std::move(rawAnswer);
        return;
      }
    }
    impl_->overrides.emplace_back(match, std::move(rawAnswer));
  });
}

void CameraSimulator::ClearResponses() {
  impl_->Post([this] { impl_->overrides.clear(); });
}

void CameraSimulator::SetSecurityProbeMode(ProbeMode mode) {
  impl_->Post([this, mode] { impl_->probe = mode; });
}

void CameraSimulator::SetProperty(const std::string& key, const std::string& value) {
  // An unknown key is created with no options; a known one keeps its options, and the value is not
  // checked against them.
  impl_->Post([this, &key, &value] { impl_->properties[key].value = value; });
}

void CameraSimulator::SetPanTilt(int pan, int tilt) {
  impl_->Post([this, pan, tilt] {
    impl_->pan = pan;
    impl_->tilt = tilt;
  });
}

void CameraSimulator::SetThumbnailSize(size_t bytes) {
  // FakeJpeg needs four bytes at the start and two at the end, hence the minimum of 6.
  impl_->Post([this, bytes] { impl_->thumbnailSize = std::max<size_t>(bytes, 6); });
}

void CameraSimulator::SetAnswerDelay(int ms) {
  impl_->Post([this, ms] { impl_->answerDelayMs = std::max(0, ms); });
}

void CameraSimulator::SetAnswerPace(int ms) {
  impl_->Post([this, ms] { impl_->answerPaceMs = std::max(0, ms); });
}

void CameraSimulator::SetAnswerFrameSize(size_t bytes) {
  impl_->Post([this, bytes] { impl_->frameSize = std::clamp<size_t>(bytes, 1, 65535); });
}

// Builds the camera's own answer from the configured state. The probe needs an exact target, while
// the other requests are chosen by path and, in part, by query. It takes the mutex, so it must not
// be called from a posted command.
std::optional<std::string> CameraSimulator::DefaultAnswer(const ReceivedRequest& request) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const std::string& target = request.target;
  const std::string path = PathOf(target);
  const char* json = "application/json";

  if (target == kProbePath) {
    const auto securityBody = [](const char* value) {
      return std::string("{\"code\":0,\"desc\":\"\",\"data\":[{\"key\":\"other\",\"value\":\"x\"},"
                         "{\"key\":\"https_on\",\"value\":\"") +
             value + "\"}]}";
    };
    switch (impl_->probe) {
      case ProbeMode::HttpsOn:
        return MakeAnswer(200, "OK", json, securityBody("on"));
      case ProbeMode::HttpsOff:
        return MakeAnswer(200, "OK", json, securityBody("off"));
      case ProbeMode::NotFound:
        return MakeAnswer(404, "Not Found", json, "{\"code\":-1,\"desc\":\"not found\"}");
      case ProbeMode::Redirect307:
        return MakeAnswer(307, "Temporary Redirect", "", "",
                          std::string("Location: https://camera.local") + kProbePath + "\r\n");
      case ProbeMode::Silent:
        // Leaves the probe without any reply, so the host can only run into its own timeout.
        return std::nullopt;
    }
  }
  if (path == "/ctrl/get") {
    const std::string key = QueryValue(target, "k");
    auto found = impl_->properties.find(key);
    // An unknown key is not an error: it is reported with the value "0" and no options.
    Property property = found != impl_->properties.end() ? found->second : Property{"0", {}};
    std::string opts;
    for (const std::string& opt : property.opts) opts += (opts.empty() ? "" : ",") + JsonString(opt);
    return MakeAnswer(200, "OK", json,
                      "{\"code\":0,\"desc\":\"\",\"key\":" + JsonString(key) +
                          ",\"type\":2,\"ro\":0,\"value\":" + JsonString(property.value) +
                          ",\"opts\":[" + opts + "]}");
  }
  if (path == "/ctrl/pt" && QueryValue(target, "action") == "query") {
    return MakeAnswer(200, "OK", json,
                      "{\"code\":0,\"desc\":\"\",\"data\":{\"pan_pos\":" +
                          std::to_string(impl_->pan) +
                          ",\"tilt_pos\":" + std::to_string(impl_->tilt) + "}}");
  }
  if (path == "/ctrl/preset" && QueryValue(target, "action") == "get_info") {
    const std::string index = QueryValue(target, "index");
    return MakeAnswer(200, "OK", json,
                      "{\"code\":0,\"desc\":\"\",\"data\":{\"index\":" + JsonString(index) +
                          ",\"name\":" + JsonString("preset " + index) +
                          ",\"unit\":\"ms\",\"speed\":5}}");
  }
  // Reached by pan-tilt and preset actions other than the queries above. They are acknowledged but
  // change no stored state, and the same goes for set.
  if (path == "/ctrl/pt" || path == "/ctrl/preset" || path == "/ctrl/set") {
    return MakeAnswer(200, "OK", json, "{\"code\":0,\"desc\":\"\"}");
  }
  if (StartsWith(path, "/app_data/") &&
      (path.find("thm_") != std::string::npos || target.find("act=thm") != std::string::npos)) {
    return MakeAnswer(200, "OK", "image/jpeg", FakeJpeg(target, impl_->thumbnailSize));
  }
  return MakeAnswer(404, "Not Found", json, "{\"code\":-1,\"desc\":\"not found\"}");
}

// Extra headers are inserted as given, so each must end in CRLF. A contentLength that is passed in
// replaces the body's real size, which lets a test announce more or fewer bytes than are sent. An
// empty content type leaves that header out.
std::string CameraSimulator::MakeAnswer(int status, const std::string& reason,
                                        const std::string& contentType, const std::string& body,
                                        const std::string& extraHeaders,
                                        std::optional<size_t> contentLength) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!contentType.empty()) answer += "Content-Type: " + contentType + "\r\n";
  answer += "Content-Length: " + std::to_string(contentLength.value_or(body.size())) + "\r\n";
  answer += "Connection: keep-alive\r\n";
  answer += extraHeaders;
  answer += "\r\n";
  return answer + body;
}

// The same target and size give the same bytes, so a test can compute what it should have
// received. Size 6 holds just the markers; size 8 adds two generated bytes at positions 4 and 5.
std::string CameraSimulator::FakeJpeg(const std::string& target, size_t size) {
  size = std::max<size_t>(size, 6);
  uint32_t state = 2166136261u;  // FNV-1a of the target seeds the content
  for (char c : target) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
  std::string body(size, '\0');
  body[0] = '\xFF';
  body[1] = '\xD8';
  body[2] = '\xFF';
  body[3] = '\xE0';
  for (size_t i = 4; i + 2 < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // No 0xFF inside, so the only end-of-image marker is the last one.
    body[i] = static_cast<char>(std::min<uint32_t>(state >> 24, 0xFE));
  }
  body[size - 2] = '\xFF';
  body[size - 1] = '\xD9';
  return body;
}

// Puts bytes on the link with no frame around them. They are not recorded in SentFrames.
void CameraSimulator::SendGarbage(const std::vector<uint8_t>& bytes) {
  impl_->Post([this, &bytes] {
    if (!impl_->ptyClosed) impl_->out.Append(bytes.data(), bytes.size());
  });
}

// Sends on the given channel whether or not it is up. A payload over 65535 bytes is cut, as the
// length field can hold no more.
void CameraSimulator::SendRawFrame(uint16_t channel, const std::vector<uint8_t>& payload) {
  impl_->Post([this, channel, &payload] {
    impl_->QueueFrame(channel, payload.data(), std::min<size_t>(payload.size(), 65535));
  });
}

void CameraSimulator::SendOnChannel(const std::string& bytes) {
  impl_->Post([this, &bytes] { impl_->SendStream(bytes); });
}

namespace {
// Gives false when the channel has no TLS server, so the callers below need no check of their own.
template <typename Action>
bool WithTls(std::unique_ptr<TlsTestServer>& tls, Action action) {
  return tls && action(*tls);
}
}  // namespace

bool CameraSimulator::RequestTlsRenegotiation() {
  bool ok = false;
  impl_->Post([this, &ok] {
    ok = WithTls(impl_->tls, [](TlsTestServer& s) { return s.RequestRenegotiation(); });
    // The request only creates ciphertext inside the server; this puts it on the link. Without a
    // TLS server it does nothing.
    impl_->FlushTls();
  });
  return ok;
}

bool CameraSimulator::RequestTlsKeyUpdate() {
  bool ok = false;
  impl_->Post([this, &ok] {
    ok = WithTls(impl_->tls, [](TlsTestServer& s) { return s.RequestKeyUpdate(); });
    impl_->FlushTls();
  });
  return ok;
}

bool CameraSimulator::SendTlsCloseNotify() {
  bool ok = false;
  impl_->Post([this, &ok] {
    ok = WithTls(impl_->tls, [](TlsTestServer& s) { return s.SendCloseNotify(); });
    impl_->FlushTls();
  });
  return ok;
}

void CameraSimulator::ClosePty() {
  impl_->Post([this] { impl_->ClosePtyLocked(); });
}

std::vector<CameraSimulator::FrameRecord> CameraSimulator::Frames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->frames;
}

std::vector<CameraSimulator::FrameRecord> CameraSimulator::SentFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sentFrames;
}

std::vector<CameraSimulator::ReceivedRequest> CameraSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> CameraSimulator::UnexpectedFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unexpected;
}

std::vector<std::string> CameraSimulator::TlsErrors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tlsErrors;
}

int CameraSimulator::NewChannelCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->newChannels;
}

// Also set by requests for ports or channels that were refused; 0 when there was none since the
// records were cleared.
int CameraSimulator::LastNewChannelPort() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastNewChannelPort;
}

int CameraSimulator::CloseChannelCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->closeChannels;
}

int CameraSimulator::PingCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pings;
}

int CameraSimulator::PongCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pongs;
}

bool CameraSimulator::ChannelIsUp() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->channelUp;
}

bool CameraSimulator::TlsHandshakeDone() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tls && impl_->tls->HandshakeDone();
}

// Clears the records but leaves the channel, the configuration and pending answers as they are.
// With three pings and two pongs, one ping remains counted, so the late pong gives 1 of 1 and is
// not reported as unexpected.
void CameraSimulator::ClearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->frames.clear();
  impl_->sentFrames.clear();
  impl_->requests.clear();
  impl_->unexpected.clear();
  impl_->tlsErrors.clear();
  impl_->newChannels = impl_->lastNewChannelPort = impl_->closeChannels = 0;
  // A ping still waiting for its pong keeps counting as sent.
  impl_->pings -= std::min(impl_->pings, impl_->pongs);
  impl_->pongs = 0;
}

// The predicate runs with the mutex held, so it must not call the simulator. It sees host frames
// only, and the list stays empty when recordFrames is off. On timeout the result is what the
// predicate says at that moment.
bool CameraSimulator::WaitForFrames(
    const std::function<bool(const std::vector<FrameRecord>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->frames); });
}

// Counts all requests since the records were last cleared, including those that came before the
// call.
bool CameraSimulator::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->requests.size() >= count; });
}

// From another thread, the old observer is no longer called once this returns. Set from inside an
// observer, the rest of the current batch still goes to the old one. Frames recorded but not yet
// delivered go to the new observer.
void CameraSimulator::SetFrameObserver(FrameObserver observer) {
  impl_->Post([this, &observer] { impl_->observer = std::move(observer); });
}

// The camera link's receive path: link frames and control messages as the
// port delivers them, in chunks of random sizes, through frame reassembly,
// the answer parser and the pairing of answers with queued request paths.
//
// Input: scheme byte (Auto, Http, Https by value % 3), chunk byte (0: the
// whole stream in one read; n: reads of 1 to n bytes), count byte (queued
// paths, value % 9), the paths (length byte, bytes each), then the bytes of
// the port.
//
// Checks: every delivered answer keeps the record's promises (ok, error,
// content type, a path that was queued); between reads the link buffer
// holds no whole frame; and the same stream delivered in
// one read and in chunks gives the same answers, unless the bytes of the
// data channel hold an LF LF (where the header end depends on what has
// arrived) or a buffer was dropped.

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/link_frame.h"
#include "bridge/serial_http_client.h"
#include "core/text.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/serial_http_client_test_peer.h"

namespace {

using Peer = SerialHttpClientTestPeer;
using Response = SerialHttpClient::HttpResponse;
using fuzz::Require;

struct Run {
  std::vector<Response> answers;
  bool linkUp = false;
  bool dropped = false;
};

// The data channel's bytes, cut out of the stream with the frame codec.
std::string DataChannelBytes(const std::string& stream) {
  std::string bytes;
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t offset = 0;
  LinkFrame frame;
  while (size_t length = ParseLinkFrame(data + offset, stream.size() - offset, frame)) {
    if (frame.channel == 1) bytes.append(reinterpret_cast<const char*>(frame.payload), frame.payloadSize);
    offset += length;
  }
  return bytes;
}

void CheckAnswer(const Response& answer, const std::vector<std::string>& queued) {
  Require(answer.ok == (answer.status >= 200 && answer.status <= 299), "ok is status 200 to 299");
  Require(answer.error == (answer.ok ? std::string() : "HTTP " + std::to_string(answer.status)),
          "error is HTTP and the status");
  for (char c : answer.contentType) {
    Require(!(c >= 'A' && c <= 'Z'), "content type in lower case");
    Require(c != ';', "content type cut before its parameters");
  }
  if (!answer.contentType.empty()) {
    Require(answer.contentType == TrimWhitespace(answer.contentType), "content type trimmed");
  }
  if (answer.path.empty()) return;
  bool wasQueued = false;
  for (const std::string& path : queued) wasQueued = wasQueued || path == answer.path;
  Require(wasQueued, "an answer's path is one that was queued");
}

Run Feed(SerialHttpClient::Scheme scheme, const std::vector<std::string>& paths,
         const std::string& stream, unsigned chunk, uint32_t seed) {
  Run run;
  SerialHttpClient client;
  SerialHttpClient::EndpointConfig endpoint;
  endpoint.scheme = scheme;
  endpoint.targetPort = scheme == SerialHttpClient::Scheme::Https ? 443 : 80;
  client.SetEndpoint(endpoint);
  client.SetResponseCallback([&run](Response&& answer) { run.answers.push_back(std::move(answer)); });
  for (size_t i = 0; i < paths.size(); ++i) Peer::Push(client, i + 1, paths[i]);

  fuzz::FeedInPieces(stream, chunk, seed, [&client](const uint8_t* piece, size_t length) {
    Peer::OnSerialBytes(client, piece, length);
    // Between reads the link buffer holds at most the start of one frame.
    Require(Peer::LinkBufferSize(client) < kLinkHeaderSize + 65535, "no whole frame left unhandled");
    return true;
  });
  run.linkUp = client.IsLinkUp();
  // A dropped buffer asks for a reconnect with its cause; nothing here
  // performs the reconnect, so the cause stays.
  run.dropped = Peer::ReconnectCause(client) != 0;
  return run;
}

bool SameAnswer(const Response& a, const Response& b) {
  return a.path == b.path && a.contentType == b.contentType && a.status == b.status &&
         a.body == b.body && a.ok == b.ok && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietDiagLog(), true);
  (void)quiet;
  fuzz::Reader input(data, size);
  const auto scheme = static_cast<SerialHttpClient::Scheme>(input.Byte() % 3);
  const unsigned chunk = input.Byte();
  const unsigned count = input.Byte() % 9;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < count; ++i) paths.push_back(input.Text());
  const std::string stream = input.Rest();
  // Past the link buffer's bound the overflow rule depends on the read sizes.
  if (stream.size() > (1u << 20)) return 0;

  const Run whole = Feed(scheme, paths, stream, 0, 0);
  const Run split = Feed(scheme, paths, stream, chunk, static_cast<uint32_t>(size));
  for (const Response& answer : whole.answers) CheckAnswer(answer, paths);
  for (const Response& answer : split.answers) CheckAnswer(answer, paths);

  if (whole.dropped || split.dropped) return 0;
  if (DataChannelBytes(stream).find("\n\n") != std::string::npos) return 0;
  Require(whole.linkUp == split.linkUp, "link state independent of the read sizes");
  Require(whole.answers.size() == split.answers.size(), "as many answers whatever the read sizes");
  for (size_t i = 0; i < whole.answers.size(); ++i) {
    Require(SameAnswer(whole.answers[i], split.answers[i]), "the same answers whatever the read sizes");
  }
  return 0;
}

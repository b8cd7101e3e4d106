// The answer assembly of the camera link (ResponseAssembler): the camera's
// plaintext HTTP stream in pieces of random sizes, cut into answers, paired
// with the queued request paths, captured by an armed security probe.
//
// Input: flags byte (bit 0: the probe is armed before the first byte),
// chunk byte (0: one piece; n: pieces of 1 to n bytes), count byte (queued
// paths, value % 9), the paths (length byte, bytes each), then the stream.
//
// Checks: every answer keeps the record's promises and carries a queued path
// or none; entries are taken in queue order and never more than were queued;
// the probe takes at most one answer, which then reaches no callback; and
// the stream in one piece and in pieces gives the same answers and the same
// probe capture, unless it holds an LF LF or a buffer was dropped; and the
// pieces give the answers that parsing the whole buffer from its start after
// every piece gives (the parser's searches resume where they stopped).

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/http_message.h"
#include "bridge/response_assembler.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/answer_parse_reference.h"

namespace {

using Answer = CameraHttpResponse;
using fuzz::Require;

struct Run {
  std::vector<Answer> answers;
  bool probeTook = false;
  Answer probeReply;
  bool dropped = false;
  size_t left = 0;  // queue entries not taken
};

bool Same(const Answer& a, const Answer& b) {
  return a.path == b.path && a.contentType == b.contentType && a.status == b.status && a.body == b.body &&
         a.ok == b.ok && a.error == b.error;
}

void CheckAnswer(const Answer& answer) {
  Require(answer.ok == (answer.status >= 200 && answer.status <= 299), "ok is status 200 to 299");
  Require(answer.error == (answer.ok ? std::string() : "HTTP " + std::to_string(answer.status)),
          "error is HTTP and the status");
}

Run Feed(bool armProbe, const std::vector<std::string>& paths, const std::string& stream, unsigned chunk,
         uint32_t seed) {
  Run run;
  ResponseAssembler assembler([&run](const char*, const std::string&) { run.dropped = true; });
  assembler.SetResponseCallback([&run](Answer&& answer) { run.answers.push_back(std::move(answer)); });
  for (size_t i = 0; i < paths.size(); ++i) {
    Require(assembler.Enqueue(PendingCameraRequest{i + 1, paths[i]}) == 0, "a path is queued");
  }
  if (armProbe) assembler.ArmProbe();

  fuzz::FeedInPieces(stream, chunk, seed, [&](const uint8_t* piece, size_t length) {
    if (assembler.Append(piece, length)) assembler.ProcessPlaintext();
    return !run.dropped;  // after a drop the owner takes no more of the stream
  });
  run.probeTook = assembler.TakeProbeReply(run.probeReply);
  Answer again;
  Require(!assembler.TakeProbeReply(again), "the probe's answer is taken once");
  run.left = assembler.QueueSize();
  return run;
}

void Check(const Run& run, bool armProbe, const std::vector<std::string>& paths) {
  Require(armProbe || !run.probeTook, "no capture without an armed probe");
  if (run.probeTook) CheckAnswer(run.probeReply);
  // Paths are taken oldest first: the delivered ones follow the queue order.
  size_t next = 0;
  for (const Answer& answer : run.answers) {
    CheckAnswer(answer);
    if (answer.path.empty()) continue;
    while (next < paths.size() && paths[next] != answer.path) ++next;
    Require(next < paths.size(), "an answer's path was queued, later than the one before");
    ++next;
  }
  Require(run.left <= paths.size(), "no more entries than were queued");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietDiagLog(), true);
  (void)quiet;
  fuzz::Reader input(data, size);
  const bool armProbe = (input.Byte() & 1) != 0;
  const unsigned chunk = input.Byte();
  const unsigned count = input.Byte() % 9;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < count; ++i) paths.push_back(input.Text());
  const std::string stream = input.Rest();

  const Run whole = Feed(armProbe, paths, stream, 0, 0);
  const Run split = Feed(armProbe, paths, stream, chunk, static_cast<uint32_t>(size));
  Check(whole, armProbe, paths);
  Check(split, armProbe, paths);

  if (!armProbe && !split.dropped) {  // an armed probe keeps one answer from the callback
    std::vector<std::string> pieces;
    fuzz::FeedInPieces(stream, chunk, static_cast<uint32_t>(size), [&](const uint8_t* piece, size_t length) {
      pieces.emplace_back(reinterpret_cast<const char*>(piece), length);
      return true;
    });
    bool dropped = false;
    const std::vector<Answer> reference = answer_reference::ParsedFromTheStart(pieces, &dropped);
    Require(dropped || reference.size() == split.answers.size(), "as many answers as parsed from the start");
    for (size_t i = 0; !dropped && i < reference.size(); ++i) {
      Answer expected = reference[i];
      expected.path = split.answers[i].path;
      Require(Same(expected, split.answers[i]), "the answers parsed from the start");
    }
  }

  if (whole.dropped || split.dropped || stream.find("\n\n") != std::string::npos) return 0;
  Require(whole.answers.size() == split.answers.size(), "as many answers whatever the pieces");
  for (size_t i = 0; i < whole.answers.size(); ++i) {
    Require(Same(whole.answers[i], split.answers[i]), "the same answers whatever the pieces");
  }
  Require(whole.probeTook == split.probeTook, "the same capture whatever the pieces");
  if (whole.probeTook) Require(Same(whole.probeReply, split.probeReply), "the same captured answer");
  Require(whole.left == split.left, "the same entries left whatever the pieces");
  return 0;
}

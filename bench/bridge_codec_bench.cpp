// Throughput of the receive path's framing and answer parsing, driven the way
// the bridge's reader thread drives them: append what a read returned, take
// whole frames (or answers) from the front, consume them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/byte_buffer.h"
#include "bridge/link_frame.h"
#include "bridge/response_assembler.h"
#include "bridge/serial_http_client.h"
#include "core/diag_log.h"

namespace {

constexpr size_t kStreamBytes = 1u << 20;
#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// Data frames of the payload size on channel 1, about kStreamBytes in all.
std::vector<uint8_t> FrameStream(size_t payload) {
  std::vector<uint8_t> stream;
  stream.reserve(kStreamBytes + kLinkHeaderSize + payload);
  uint8_t header[kLinkHeaderSize];
  uint8_t fill = 0;
  while (stream.size() < kStreamBytes) {
    WriteDataFrameHeader(header, sizeof(header), 1, static_cast<uint16_t>(payload));
    stream.insert(stream.end(), header, header + sizeof(header));
    for (size_t i = 0; i < payload; ++i) stream.push_back(fill++);
  }
  return stream;
}

// Args: payload bytes per frame, bytes per read (0 = the whole stream in one read).
void BM_LinkReassembly(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> stream = FrameStream(payload);
  const size_t readSize = state.range(1) == 0 ? stream.size() : static_cast<size_t>(state.range(1));
  ByteBuffer buffer;
  uint64_t frames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += readSize) {
      const size_t n = stream.size() - at < readSize ? stream.size() - at : readSize;
      buffer.Append(stream.data() + at, n);
      LinkFrame frame;
      while (size_t used = ParseLinkFrame(buffer.data(), buffer.size(), frame)) {
        benchmark::DoNotOptimize(frame.payload);
        ++frames;
        buffer.Consume(used);
      }
    }
    if (!buffer.empty()) state.SkipWithError("stream left a partial frame");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkReassembly)
    ->ArgNames({"payload", "read"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({65535, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({65535, 1})
    ->Args({1, 4096})
    ->Args({65535, 4096});

std::string SmallAnswer(int i) {
  const std::string body = "{\"key\":\"iso\",\"value\":\"" + std::to_string(100 + i) + "\"}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string ChunkedAnswer(int i) {
  const std::string chunk = "{\"pan_pos\":" + std::to_string(i) + ",\"tilt_pos\":0}";
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", chunk.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + chunk +
         "\r\n0\r\n\r\n";
}

// 1000 answers in one buffer, taken one by one from its front.
void ParseAnswers(benchmark::State& state, std::string (*make)(int)) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += make(i);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  SerialHttpClient::HttpResponse response;
  for (auto _ : state) {
    size_t at = 0;
    size_t length = 0;
    int answers = 0;
    while (ParseHttpResponse(data + at, text.size() - at, response, length) == ParseOutcome::Complete) {
      benchmark::DoNotOptimize(response.body.data());
      at += length;
      ++answers;
    }
    if (answers != 1000 || at != text.size()) state.SkipWithError("answers not all parsed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answers"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
void BM_ParseSmallAnswers(benchmark::State& state) { ParseAnswers(state, SmallAnswer); }
void BM_ParseChunkedAnswers(benchmark::State& state) { ParseAnswers(state, ChunkedAnswer); }
BENCHMARK(BM_ParseSmallAnswers);
BENCHMARK(BM_ParseChunkedAnswers);

// One answer with a large body arriving in data-frame-sized pieces: every
// piece triggers a parse attempt on the grown buffer, as the plaintext path does.
void BM_ParseLargeAnswerInPieces(benchmark::State& state) {
  const size_t bodySize = static_cast<size_t>(state.range(0));
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
  const size_t piece = 1024;
  SerialHttpClient::HttpResponse response;
  for (auto _ : state) {
    ByteBuffer buffer;
    int answers = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = text.size() - at < piece ? text.size() - at : piece;
      buffer.Append(reinterpret_cast<const uint8_t*>(text.data()) + at, n);
      size_t length = 0;
      while (ParseHttpResponse(buffer.data(), buffer.size(), response, length) == ParseOutcome::Complete) {
        buffer.Consume(length);
        ++answers;
      }
    }
    if (answers != 1) state.SkipWithError("answer not parsed once");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeAnswerInPieces)->Arg(64 << 10)->Arg(1 << 20);

// A 4 MiB answer of 3-byte chunks through the reader's answer path in 1 KiB
// data frames, beside the same body bytes behind a Content-Length: the
// chunked end marker must cost no more than twice what the length does.
// Arg: 0 = Content-Length, 1 = chunked, 2 = chunked with every data byte a
// "0" (the end search's worst case: it stops at every "0").
void BM_AssembleLargeAnswerInFrames(benchmark::State& state) {
  const bool chunked = state.range(0) != 0;
  const std::string chunk = state.range(0) == 2 ? "3\r\n000\r\n" : "3\r\nabc\r\n";
  constexpr size_t kAnswerBytes = 4u << 20;
  const std::string head = chunked ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  const std::string marker = "0\r\n\r\n";
  std::string body;
  body.reserve(kAnswerBytes);
  while (head.size() + body.size() + marker.size() < kAnswerBytes) body += chunk;
  body += marker;
  const std::string text =
      chunked ? head + body : head + std::to_string(body.size()) + "\r\n\r\n" + body;
  static const bool quiet = (DiagLog::Init(true, kNullDevice), true);  // an answer line per run
  (void)quiet;
  const size_t frame = 1024;
  size_t answers = 0;
  for (auto _ : state) {
    ResponseAssembler assembler([&state](const char*, const std::string&) { state.SkipWithError("dropped"); });
    assembler.SetResponseCallback([&answers, &body](CameraHttpResponse&& answer) {
      answers += answer.body.size() == body.size() ? 1 : 0;
    });
    for (size_t at = 0; at < text.size(); at += frame) {
      const size_t n = text.size() - at < frame ? text.size() - at : frame;
      if (assembler.Append(reinterpret_cast<const uint8_t*>(text.data()) + at, n)) assembler.ProcessPlaintext();
    }
  }
  if (answers != static_cast<size_t>(state.iterations())) state.SkipWithError("answer not delivered whole once per run");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AssembleLargeAnswerInFrames)->ArgName("chunked")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

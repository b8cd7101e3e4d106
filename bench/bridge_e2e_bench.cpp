// End-to-end speed of the bridge client on a real pseudo-terminal, each
// number printed beside the same measurement on the bare pty:
// - throughput of a 1 MiB image answer from the simulated camera to the
//   response callback, against a raw 1 MiB copy through the pty;
// - latency added by the bridge (request from the sender to readable bytes
//   on the master, answer written on the master to the callback), median over
//   1000 round trips, against a raw 16-byte pty round trip;
// - the cost of one diagnostic log line (two per round trip).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pty_bench_util.h"
#include "bridge/serial_http_client.h"
#include "core/diag_log.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace pty_bench;
using namespace std::chrono_literals;

constexpr size_t kImageBytes = 1u << 20;
constexpr int kThroughputRuns = 12;
constexpr int kRoundTrips = 1000;

// ---- raw pty ------------------------------------------------------------

// One 1 MiB copy: a writer thread puts it into the master in 64 KiB chunks
// while this thread reads it from the slave.
double RawCopyBytesPerSecond() {
  static std::vector<uint8_t> source(kImageBytes, 0x5A);
  static std::vector<uint8_t> sink(kImageBytes);
  PtyPair pty;
  const int slave = OpenSlave(pty.SlavePath());
  const auto start = Clock::now();
  std::thread writer([&] {
    for (size_t off = 0; off < source.size(); off += 65536) {
      WriteAll(pty.MasterFd(), source.data() + off, std::min<size_t>(65536, source.size() - off));
    }
  });
  ReadExactly(slave, sink.data(), sink.size());
  const auto took = Clock::now() - start;
  writer.join();
  close(slave);
  return kImageBytes / std::chrono::duration<double>(took).count();
}

double RawRoundTripMicros() { return Median(RawRoundTrips(kRoundTrips)); }

struct LatencyResult {
  double requestUs = 0;  // request written by the sender -> readable on the master
  double answerUs = 0;   // answer written on the master -> the receiving thread has it
  double roundTripUs = 0;
};

// The bridge's thread hand-offs on the bare pty: a sender thread writes the
// request to the slave, this thread reads it on the master and answers, a
// reader thread waiting on the slave wakes this thread with a condition
// variable, as the response callback does in the bridge run.
LatencyResult RawThreadedRoundTrip();

// ---- bridge ---------------------------------------------------------------

void UseHttp(SerialHttpClient& client) {
  SerialHttpClient::EndpointConfig endpoint;
  endpoint.scheme = SerialHttpClient::Scheme::Http;
  client.SetEndpoint(endpoint);
}

struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  Clock::time_point at;
  size_t bodyBytes = 0;

  void Fire(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    at = Clock::now();
    bodyBytes = bytes;
    ++count;
    cv.notify_all();
  }
  bool Wait(int target) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return count >= target; });
  }
};

// Round trips played on the master. The sender runs on a thread of its own,
// as the dispatcher does: the port write may wait for the master side to
// read. `answered` fires when the answer has reached the receiving thread.
template <typename Send>
LatencyResult TimeRoundTrips(int master, size_t requestBytes, const std::vector<uint8_t>& answer,
                             Signal& answered, Send send) {
  std::mutex goMutex;
  std::condition_variable goCv;
  int go = 0;
  std::atomic<int64_t> sentNs{0};
  std::thread sender([&] {
    for (int i = 1; i <= kRoundTrips; ++i) {
      {
        std::unique_lock<std::mutex> lock(goMutex);
        goCv.wait(lock, [&] { return go >= i; });
      }
      sentNs.store(Clock::now().time_since_epoch().count());
      send();
    }
  });
  std::vector<double> requestUs;
  std::vector<double> answerUs;
  std::vector<double> roundTrip;
  std::vector<uint8_t> request(requestBytes);
  for (int i = 0; i < kRoundTrips; ++i) {
    {
      std::lock_guard<std::mutex> lock(goMutex);
      ++go;
    }
    goCv.notify_one();
    ReadExactly(master, request.data(), request.size());
    const auto readable = Clock::now();
    const auto written = Clock::now();
    WriteAll(master, answer.data(), answer.size());
    if (!answered.Wait(i + 1)) {
      std::fprintf(stderr, "answer missing\n");
      std::exit(1);
    }
    const Clock::time_point sent{Clock::duration(sentNs.load())};
    requestUs.push_back(Micros(readable - sent));
    answerUs.push_back(Micros(answered.at - written));
    roundTrip.push_back(requestUs.back() + answerUs.back());
  }
  sender.join();
  return {Median(requestUs), Median(answerUs), Median(roundTrip)};
}

struct ImageResult {
  double bytesPerSecond = 0;     // first answer frame sent to the callback
  double requestToCallbackUs = 0;
  double rawBytesPerSecond = 0;  // the bare pty, same runs
};

ImageResult BridgeImageThroughput() {
  CameraSimulatorOptions options;
  options.recordFrames = false;
  CameraSimulator sim(options);
  sim.SetThumbnailSize(kImageBytes);
  std::mutex firstMutex;
  Clock::time_point firstFrame{};
  bool waitingForFirst = false;
  sim.SetFrameObserver([&](const CameraSimulator::FrameRecord& frame) {
    std::lock_guard<std::mutex> lock(firstMutex);
    if (waitingForFirst && !frame.fromHost && frame.channel == 1) {
      firstFrame = frame.at;
      waitingForFirst = false;
    }
  });

  SerialHttpClient client;
  UseHttp(client);
  Signal done;
  client.SetResponseCallback(
      [&](SerialHttpClient::HttpResponse&& response) { done.Fire(response.body.size()); });
  sim.Start();
  client.Start(sim.PortPath(), 115200);
  if (!test_support::WaitUntil([&] { return client.IsLinkUp(); }, 5s, 5ms)) {
    std::fprintf(stderr, "link did not come up\n");
    std::exit(1);
  }

  std::vector<double> rates;
  std::vector<double> totals;
  std::vector<double> raw;
  for (int run = 0; run < kThroughputRuns; ++run) {
    // Interleaved, so that both see the same load on a shared machine.
    raw.push_back(RawCopyBytesPerSecond());
    {
      std::lock_guard<std::mutex> lock(firstMutex);
      waitingForFirst = true;
    }
    const auto start = Clock::now();
    client.SendRequest("GET", "/app_data/thm_" + std::to_string(run) + ".jpg", "", 0);
    if (!done.Wait(run + 1) || done.bodyBytes != kImageBytes) {
      std::fprintf(stderr, "image answer missing\n");
      std::exit(1);
    }
    std::lock_guard<std::mutex> lock(firstMutex);
    rates.push_back(kImageBytes / std::chrono::duration<double>(done.at - firstFrame).count());
    totals.push_back(Micros(done.at - start));
  }
  client.Stop();
  sim.Stop();
  return {Median(rates), Median(totals), Median(raw)};
}

// The camera is played here on the master directly, so that every time
// stamp is taken right at the pty.
LatencyResult BridgeLatency() {
  PtyPair pty;
  const int master = pty.MasterFd();
  SerialHttpClient client;
  UseHttp(client);
  Signal answered;
  client.SetResponseCallback([&](SerialHttpClient::HttpResponse&&) { answered.Fire(0); });
  client.Start(pty.SlavePath(), 115200);

  uint8_t newChannel[10];
  ReadExactly(master, newChannel, sizeof(newChannel));
  const uint8_t up[8] = {0, 4, 0, 0, 0, 4, 0, 1};
  WriteAll(master, up, sizeof(up));
  while (!client.IsLinkUp()) std::this_thread::sleep_for(1ms);
  pty.CloseHold();

  const std::string body = "{}";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body;
  std::vector<uint8_t> answerFrame = {static_cast<uint8_t>(answer.size() >> 8),
                                      static_cast<uint8_t>(answer.size() & 0xFF), 0, 1};
  answerFrame.insert(answerFrame.end(), answer.begin(), answer.end());
  const size_t requestFrameBytes = 4 + 73;  // GET /ctrl/get?k=iso

  const LatencyResult result = TimeRoundTrips(master, requestFrameBytes, answerFrame, answered,
                                              [&] { client.SendRequest("GET", "/ctrl/get?k=iso", "", 0); });
  client.Stop();
  return result;
}

LatencyResult RawThreadedRoundTrip() {
  PtyPair pty;
  const int master = pty.MasterFd();
  const int slave = OpenSlave(pty.SlavePath());
  std::vector<uint8_t> request(4 + 73, 0x11);
  std::vector<uint8_t> answer(4 + 77, 0x22);
  Signal answered;
  std::thread reader([&] {
    std::vector<uint8_t> in(answer.size());
    for (int i = 0; i < kRoundTrips; ++i) {
      ReadExactly(slave, in.data(), in.size());
      answered.Fire(in.size());
    }
  });
  const LatencyResult result = TimeRoundTrips(master, request.size(), answer, answered,
                                              [&] { WriteAll(slave, request.data(), request.size()); });
  reader.join();
  close(slave);
  return result;
}

double DiagLineMicros() {
  const std::string line =
      "id=12 path=/ctrl/get?k=iso, EmitResponse: qmatch=1 hint=ctrl_get_by_key hint_match=1 "
      "hint_drop=0 code=200 ok=1 body_bytes=40 body_head32={\"code\":0,\"key\":\"iso\"}";
  std::vector<double> samples;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    DiagLog::Write("COM_TO_UI", line);
    samples.push_back(Micros(Clock::now() - start));
  }
  return Median(samples);
}

}  // namespace

int main() {
  const std::string logPath =
      (std::filesystem::temp_directory_path() / ("vantrel_e2e_bench_" + std::to_string(getpid()) + ".log"))
          .string();
  DiagLog::Init(true, logPath);

  const ImageResult image = BridgeImageThroughput();
  std::printf("1 MiB image answer: bridge %.1f MiB/s, raw pty copy %.1f MiB/s, ratio %.2f (goal >= 0.80)\n",
              image.bytesPerSecond / kImageBytes, image.rawBytesPerSecond / kImageBytes,
              image.bytesPerSecond / image.rawBytesPerSecond);
  std::printf("  request to callback for the 1 MiB image: %.0f us (median)\n", image.requestToCallbackUs);

  const double rawRoundTrip = RawRoundTripMicros();
  const LatencyResult threaded = RawThreadedRoundTrip();
  const LatencyResult latency = BridgeLatency();
  const double diag = DiagLineMicros();
  // The same round trips with the log lines costing next to nothing.
  DiagLog::Init(true, "/dev/null");
  const LatencyResult quiet = BridgeLatency();
  DiagLog::Init(true, logPath);

  std::printf("round trips, medians of %d:\n", kRoundTrips);
  std::printf("  raw 16-byte pty round trip, one thread:      %6.1f us\n", rawRoundTrip);
  std::printf("  raw pty with the bridge's thread hand-offs:  %6.1f us (request %.1f + answer %.1f)\n",
              threaded.roundTripUs, threaded.requestUs, threaded.answerUs);
  std::printf("  bridge:                                      %6.1f us (request %.1f + answer %.1f)\n",
              latency.roundTripUs, latency.requestUs, latency.answerUs);
  std::printf("  bridge, log on /dev/null:                    %6.1f us (request %.1f + answer %.1f)\n",
              quiet.roundTripUs, quiet.requestUs, quiet.answerUs);
  std::printf("  added by the bridge: %.1f us over the one-thread round trip, %.1f us over the same "
              "hand-offs (goal < 100 us)\n",
              latency.roundTripUs - rawRoundTrip, latency.roundTripUs - threaded.roundTripUs);
  std::printf("  diagnostic log line: %.1f us each, 2 per round trip = %.0f%% of the bridge round trip\n",
              diag, latency.roundTripUs > 0 ? 200.0 * diag / latency.roundTripUs : 0.0);

  std::error_code ignored;
  std::filesystem::remove(logPath, ignored);
  return 0;
}

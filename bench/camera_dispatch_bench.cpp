// Cost of the command dispatcher's enqueue and its road to the camera, with
// the figures of the bare pty from the same run beside them:
// - EnqueueUiRequest from one thread while the worker runs against the
//   simulated camera: throughput and per-call percentiles, for ordinary
//   requests and for pan/tilt moves (the de-duplicated path);
// - latency from an enqueue on an idle queue (the spacing rule already met)
//   to the request's first byte read on the camera side of the pty, against
//   a raw write to the pty from a woken thread and a raw 16-byte round trip.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pty_bench_util.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "core/diag_log.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace pty_bench;
using namespace std::chrono_literals;

constexpr int kEnqueues = 100000;
constexpr int kQueueCapacity = 1024;  // as the service builds it
constexpr int kBatch = 1000;
constexpr int kLatencySamples = 200;
constexpr int kRawSamples = 1000;
// Beyond the 50 ms that a "/ctrl/get" path asks before the next send.
constexpr auto kIdleGap = 60ms;
const char* const kPath = "/ctrl/get?k=iso";

struct EnqueueResult {
  double perSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
};

// One thread enqueues while the worker sends to the simulated camera. The
// queue has the service's capacity; since the worker sends one request per
// spacing gap, each batch fills a fresh dispatcher to just under it.
EnqueueResult EnqueueCost(bool panTilt) {
  CameraSimulatorOptions options;
  options.recordFrames = false;
  CameraSimulator sim(options);
  sim.Start();
  CameraControl camera;
  camera.SetSerialPort(sim.PortPath());
  camera.SetEndpointScheme("http");
  camera.Initialize();
  std::string error;
  int32_t status = 0;
  // Each look offers the request again, until the link takes it.
  test_support::WaitUntil([&] { return camera.SendRequest(kPath, 1000, &error, &status); }, 5s, 5ms);
  if (status != 202) Fail("link did not come up");

  std::vector<double> samples;
  samples.reserve(kEnqueues);
  const std::string move = "/ctrl/pt?action=pt&pan_speed=5&tilt_speed=5";
  double seconds = 0;
  while (samples.size() < static_cast<size_t>(kEnqueues)) {
    SerialCommandDispatcher dispatcher(&camera, kQueueCapacity, 10);
    dispatcher.Start();
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const auto before = Clock::now();
      const bool accepted = dispatcher.EnqueueUiRequest(panTilt ? move : std::string(kPath), 1000, nullptr);
      samples.push_back(Micros(Clock::now() - before));
      if (!accepted) Fail("enqueue refused");
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    dispatcher.Stop();
  }
  camera.Shutdown();
  return {samples.size() / seconds, Percentile(samples, 0.50), Percentile(samples, 0.99),
          Percentile(samples, 1.0)};
}

// The camera is played on the master directly so that the time stamp is
// taken right at the pty.
std::vector<double> EnqueueToFirstByte() {
  PtyPair pty;
  const int master = pty.MasterFd();
  CameraControl camera;
  camera.SetSerialPort(pty.SlavePath());
  camera.SetEndpointScheme("http");
  camera.Initialize();
  uint8_t newChannel[10];
  ReadExactly(master, newChannel, sizeof(newChannel));
  const uint8_t up[8] = {0, 4, 0, 0, 0, 4, 0, 1};
  WriteAll(master, up, sizeof(up));
  SerialCommandDispatcher dispatcher(&camera, 1024, 10);
  dispatcher.Start();
  pty.CloseHold();

  const std::string request = std::string("GET ") + kPath +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  std::vector<uint8_t> frame(4 + request.size());
  std::vector<double> samples;
  for (int i = 0; i < kLatencySamples + 1; ++i) {
    std::this_thread::sleep_for(kIdleGap);
    const auto before = Clock::now();
    if (!dispatcher.EnqueueUiRequest(kPath, 1000, nullptr)) Fail("enqueue refused");
    const auto firstByte = ReadExactly(master, frame.data(), frame.size());
    if (i > 0) samples.push_back(Micros(firstByte - before));  // the first waits for the link
  }
  dispatcher.Stop();
  camera.Shutdown();
  return samples;
}

// The same road on the bare pty: a thread woken by a condition variable
// writes the request's frame to the slave; this thread reads it on the master.
// With idleGap, each sample follows the same idle time as the dispatcher's.
std::vector<double> RawWokenWrite(int count, Clock::duration idleGap) {
  PtyPair pty;
  const int master = pty.MasterFd();
  const int slave = OpenSlave(pty.SlavePath());
  std::vector<uint8_t> frame(4 + 73, 0x11);
  std::mutex mutex;
  std::condition_variable cv;
  int go = 0;
  std::thread writer([&] {
    for (int i = 1; i <= count; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go >= i; });
      }
      WriteAll(slave, frame.data(), frame.size());
    }
  });
  std::vector<uint8_t> in(frame.size());
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(idleGap);
    const auto before = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++go;
    }
    cv.notify_one();
    samples.push_back(Micros(ReadExactly(master, in.data(), in.size()) - before));
  }
  writer.join();
  close(slave);
  return samples;
}

void PrintLatency(const char* name, const std::vector<double>& samples) {
  std::printf("  %-46s median %7.1f us, p99 %7.1f us\n", name, Percentile(samples, 0.5),
              Percentile(samples, 0.99));
}

}  // namespace

int main() {
  const std::string logPath = (std::filesystem::temp_directory_path() /
                               ("vantrel_camera_bench_" + std::to_string(getpid()) + ".log"))
                                  .string();
  DiagLog::Init(true, logPath);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf("EnqueueUiRequest from one thread, worker running, %d calls (goal p99 < 5 us):\n", kEnqueues);
  for (bool panTilt : {false, true}) {
    const EnqueueResult r = EnqueueCost(panTilt);
    std::printf("  %-22s %9.0f calls/s, p50 %.2f us, p99 %.2f us, max %.1f us\n",
                panTilt ? "pan/tilt moves:" : "ordinary requests:", r.perSecond, r.p50Us, r.p99Us,
                r.maxUs);
  }

  // Interleaved phases would disturb the idle queue; each runs on its own.
  const std::vector<double> raw = RawRoundTrips(kRawSamples);
  const std::vector<double> woken = RawWokenWrite(kRawSamples, Clock::duration::zero());
  const std::vector<double> idleWoken = RawWokenWrite(kLatencySamples, kIdleGap);
  const std::vector<double> dispatched = EnqueueToFirstByte();
  std::printf("to the camera side of the pty (idle queue, spacing met; goal median < 1 ms):\n");
  PrintLatency("raw 16-byte pty round trip, one thread:", raw);
  PrintLatency("raw frame written by a woken thread:", woken);
  PrintLatency("the same after 60 ms idle:", idleWoken);
  PrintLatency("enqueue to the request's first byte:", dispatched);
  std::printf("  added by the dispatcher and bridge over the idle woken raw write: %.1f us (median)\n",
              Percentile(dispatched, 0.5) - Percentile(idleWoken, 0.5));

  std::error_code ignored;
  std::filesystem::remove(logPath, ignored);
  return 0;
}

#pragma once
// Helpers of the benchmarks that time bytes through a real pseudo-terminal:
// blocking-style reads and writes on non-blocking descriptors (a stall of
// 5 s ends the benchmark), percentiles, and the raw 16-byte round trip that
// the bridge's and the dispatcher's figures are set beside.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pty_pair.h"

namespace pty_bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

inline double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

inline bool WaitFd(int fd, short events, int timeoutMs = 5000) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

inline void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (!WaitFd(fd, POLLOUT)) {
      Fail("write stalled");
    }
  }
}

// Reads until `size` bytes came; returns when the first of them was read.
inline Clock::time_point ReadExactly(int fd, uint8_t* data, size_t size) {
  Clock::time_point first{};
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n > 0) {
      if (first == Clock::time_point{}) first = Clock::now();
      data += n;
      size -= static_cast<size_t>(n);
    } else if (!WaitFd(fd, POLLIN)) {
      Fail("read stalled");
    }
  }
  return first;
}

inline int OpenSlave(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) Fail("cannot open the pty slave");
  return fd;
}

// 16 bytes slave -> master and back, `count` times; microseconds each.
inline std::vector<double> RawRoundTrips(int count) {
  PtyPair pty;
  const int slave = OpenSlave(pty.SlavePath());
  uint8_t out[16] = {1, 2, 3};
  uint8_t in[16];
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    WriteAll(slave, out, sizeof(out));
    ReadExactly(pty.MasterFd(), in, sizeof(in));
    WriteAll(pty.MasterFd(), out, sizeof(out));
    ReadExactly(slave, in, sizeof(in));
    samples.push_back(Micros(Clock::now() - start));
  }
  close(slave);
  return samples;
}

}  // namespace pty_bench

// SerialPort behaviour against a real serial line whose far end echoes.
#include "bridge/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/serial_port_test_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 115200;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Builds the exact text that LastError must give, so a changed wording or code fails the
// comparison, not just a missing error.
std::string OpenFailure(const std::string& name, unsigned long code) {
  return "Failed to open port " + name + " (Error: " + std::to_string(code) + ")";
}

// Reads until `want` bytes came or `budgetMs` passed; stops on -1.
std::vector<uint8_t> ReadUpTo(SerialPort& port, size_t want, int budgetMs) {
  // With `want` 0 this returns at once without touching the port. A time-out adds no bytes and the
  // loop goes on. The result may hold more than `want` bytes, because each Read offers the whole
  // buffer, so surplus echo shows up when callers compare.
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(8192);
  const auto start = Clock::now();
  while (got.size() < want && MsSince(start) < budgetMs) {
    // Slices of 200 ms let the budget be checked between reads; the last slice can overrun it by
    // about that much.
    const int n = port.Read(buf.data(), static_cast<int>(buf.size()), 200);
    if (n < 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  return got;
}

// The i / 251 term breaks the 256-byte cycle that i * 7 alone would have: byte 0 is seed, byte 256
// is seed + 1. A lost or repeated block of 256 bytes therefore changes the data.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// Opens the echo line before each case and skips the case when the run has none. `port_` is
// declared after `line_`, so it is destroyed first, while the far end still exists.
class SerialPortLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (line_.PortName().empty()) GTEST_SKIP() << "no serial line (VANTREL_TEST_COM_PORT unset)";
    ASSERT_TRUE(port_.Open(line_.PortName(), kBaud)) << port_.LastError();
  }

  EchoLine line_;
  SerialPort port_;
};

}  // namespace

TEST(SerialPortTest, MissingPortFailsAtOnceNamingIt) {
  SerialPort port;
  const std::string name = MissingPortName();
  const auto start = Clock::now();
  EXPECT_FALSE(port.Open(name, kBaud));
  // The bound lies below the 200 ms wait between tries, so even a single retry would break it.
  EXPECT_LT(MsSince(start), 150) << "a missing port is not retried";
  EXPECT_EQ(port.LastError(), OpenFailure(name, 2));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.PortName(), "");
}

TEST(SerialPortTest, ClosedPortRefusesReadAndWrite) {
  SerialPort port;
  uint8_t buf[16] = {};
  const auto start = Clock::now();
  EXPECT_EQ(port.Read(buf, sizeof buf, 2000), -1);
  EXPECT_FALSE(port.Write(buf, sizeof buf));
  // An empty write fails here too, although on an open port it succeeds (see the size 0 round of
  // WritesComeBackByteForByte).
  EXPECT_FALSE(port.Write(buf, 0));
  EXPECT_LT(MsSince(start), 100) << "a closed port does not wait";
  port.Close();  // closing a closed port is harmless
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPortLineTest, ReopenClosesTheOldHandleFirst) {
  EXPECT_EQ(port_.PortName(), line_.PortName());
  // The port is held exclusively: a second Open only succeeds when the
  // first handle is gone.
  ASSERT_TRUE(port_.Open(line_.PortName(), kBaud)) << port_.LastError();
  EXPECT_TRUE(port_.IsOpen());

  const std::string missing = MissingPortName();
  // The failed Open still gives up the line held until now, which the open through `other` below
  // relies on.
  EXPECT_FALSE(port_.Open(missing, kBaud));
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(port_.LastError(), OpenFailure(missing, 2));
  EXPECT_EQ(port_.PortName(), line_.PortName()) << "only a successful Open names the port";

  SerialPort other;
  const auto start = Clock::now();
  EXPECT_TRUE(other.Open(line_.PortName(), kBaud)) << other.LastError();
  EXPECT_LT(MsSince(start), 150) << "the failed reopen released the line at once";
  EXPECT_EQ(other.LastError(), "");

  // A successful Open keeps the reason of the earlier failure.
  other.Close();
  ASSERT_TRUE(port_.Open(line_.PortName(), kBaud));
  EXPECT_EQ(port_.LastError(), OpenFailure(missing, 2));
}

TEST_F(SerialPortLineTest, PortHeldByAnotherOpenIsBusyAfterFiveTries) {
  SerialPort second;
  const auto start = Clock::now();
  const bool opened = second.Open(line_.PortName(), kBaud);
  const long long elapsed = MsSince(start);
  // Skips only if Wine really let the second open through; if it refuses, the checks below apply
  // there as well.
  if (RunningUnderWine() && opened) {
    GTEST_SKIP() << "Wine opens a COM port again although it is held without sharing";
  }
  ASSERT_FALSE(opened) << "the port is not held exclusively";
  EXPECT_EQ(second.LastError(), OpenFailure(line_.PortName(), BusyErrorCode()));
  // Five tries have four waits between them, 800 ms in all; the bound leaves 50 ms for timer
  // tolerance.
  EXPECT_GE(elapsed, 750) << "4 waits of 200 ms";
  EXPECT_LT(elapsed, 3000);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(port_.IsOpen()) << "the holder keeps its port";
}

TEST_F(SerialPortLineTest, ReadWithNothingArrivingTimesOutWithZero) {
  std::vector<uint8_t> buf(8192);
  // Two values show that the wait follows the argument: a constant 100 ms wait would pass the
  // first round but miss the 385 ms minimum of the second.
  for (int timeoutMs : {100, 400}) {
    const auto start = Clock::now();
    EXPECT_EQ(port_.Read(buf.data(), static_cast<int>(buf.size()), timeoutMs), 0);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, timeoutMs - 15) << "timeout " << timeoutMs;
    EXPECT_LT(elapsed, timeoutMs + 1000) << "timeout " << timeoutMs;
  }
}

TEST_F(SerialPortLineTest, ReadReturnsBytesThatCameBeforeTheTimeOut) {
  const std::vector<uint8_t> sent = Pattern(10, 3);
  ASSERT_TRUE(port_.Write(sent.data(), static_cast<int>(sent.size())));
  std::vector<uint8_t> buf(8192);
  const auto start = Clock::now();
  const int n = port_.Read(buf.data(), static_cast<int>(buf.size()), 3000);
  EXPECT_LT(MsSince(start), 1500) << "a partial read does not wait for the full size";
  ASSERT_GT(n, 0);
  ASSERT_LE(n, 10);
  std::vector<uint8_t> got(buf.begin(), buf.begin() + n);
  // When the first Read already brought all 10 bytes, this asks for 0 and returns empty.
  const std::vector<uint8_t> rest = ReadUpTo(port_, sent.size() - got.size(), 3000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, sent);
}

TEST_F(SerialPortLineTest, WritesComeBackByteForByte) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1028}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> sent = Pattern(size, static_cast<uint8_t>(size));
    std::vector<uint8_t> got;
    // The echo fills our input while we write: read beside the writer.
    std::thread reader([&] { got = ReadUpTo(port_, size, 10000); });
    EXPECT_TRUE(port_.Write(sent.data(), static_cast<int>(size)));
    reader.join();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << size << " bytes";
  }
}

TEST_F(SerialPortLineTest, CloseFromAnotherThreadEndsAWaitingRead) {
  std::vector<uint8_t> buf(8192);
  // Both start values fail the checks below, so a reader that never stored its outcome cannot
  // pass.
  std::atomic<int> result{1};
  std::atomic<long long> endedAfterMs{-1};
  const auto start = Clock::now();
  std::thread reader([&] {
    result = port_.Read(buf.data(), static_cast<int>(buf.size()), 5000);
    endedAfterMs = MsSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  port_.Close();
  reader.join();
  EXPECT_LE(result.load(), 0) << "a cancelled read has no bytes";
  // Close comes after about 200 ms; an earlier end would mean that the Read did not wait for it.
  EXPECT_GE(endedAfterMs.load(), 150);
  EXPECT_LT(endedAfterMs.load(), 1200) << "Close ended the 5000 ms read early";
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(port_.Read(buf.data(), 1, 1000), -1);
}

TEST_F(SerialPortLineTest, ConcurrentWritesNeverInterleaveWithinAFrame) {
  // A link frame, and one larger than the driver's buffers, which the
  // system writes in pieces.
  for (size_t frameSize : {size_t{1028}, size_t{24576}}) {
    SCOPED_TRACE(frameSize);
    constexpr int kFramesPerThread = 16;
    std::vector<uint8_t> got;
    // Reads while both writers run, since the echo of 2 * 16 frames comes back meanwhile: 32896
    // bytes for the small frame, 786432 for the large one.
    std::thread reader([&] { got = ReadUpTo(port_, 2 * kFramesPerThread * frameSize, 20000); });
    std::atomic<int> failures{0};
    auto writer = [&](uint8_t tag) {
      const std::vector<uint8_t> frame(frameSize, tag);
      for (int i = 0; i < kFramesPerThread; ++i) {
        // Counted here and checked after the joins; the counter is atomic because both writers may
        // raise it.
        if (!port_.Write(frame.data(), static_cast<int>(frame.size()))) ++failures;
      }
    };
    std::thread a(writer, uint8_t{0xA1});
    std::thread b(writer, uint8_t{0xB2});
    // All threads are joined before the first ASSERT, which returns from the test: destroying a
    // joinable std::thread would end the process.
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(got.size(), 2 * kFramesPerThread * frameSize);
    int framesA = 0;
    // Whole frames may arrive in any order, so each one is judged by its own first byte. The size
    // check above keeps off + i within `got`.
    for (size_t off = 0; off < got.size(); off += frameSize) {
      const uint8_t tag = got[off];
      ASSERT_TRUE(tag == 0xA1 || tag == 0xB2) << "offset " << off;
      for (size_t i = 1; i < frameSize; ++i) {
        ASSERT_EQ(got[off + i], tag) << "frames mixed at offset " << off + i;
      }
      framesA += tag == 0xA1;
    }
    // With 32 frames in total, 16 from one writer leave 16 for the other.
    EXPECT_EQ(framesA, kFramesPerThread);
  }
}

TEST_F(SerialPortLineTest, BaudRatesAreTakenOrRefusedCleanly) {
  for (int baud : {9600, 115200, 921600, 250000, 1234567}) {
    SCOPED_TRACE(baud);
    // From the second round on, this reopens a port that is open or, after a refused rate, closed;
    // both must work.
    if (!port_.Open(line_.PortName(), baud)) {
      // A driver may refuse a rate; it must say so and leave the port closed.
      EXPECT_EQ(port_.LastError(), "Failed to set state");
      EXPECT_FALSE(port_.IsOpen());
      continue;
    }
    // The low byte of the rate, for example 0x80 for 9600 (0x2580) and 0x00 for 115200 (0x1C200).
    const uint8_t byte = static_cast<uint8_t>(baud);
    ASSERT_TRUE(port_.Write(&byte, 1));
    EXPECT_EQ(ReadUpTo(port_, 1, 3000), std::vector<uint8_t>{byte});
  }
}

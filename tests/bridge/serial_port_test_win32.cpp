// The test line on Windows: the COM port that the driver script links to a
// Linux pty whose far end echoes every byte. Also the case that needs the
// script's second line, whose far end hangs up on cue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/serial_port.h"
#include "core/windows_include.h"
#include "tests/bridge/serial_port_test_line.h"

struct EchoLine::Impl {};

EchoLine::EchoLine() {
  const char* name = std::getenv("VANTREL_TEST_COM_PORT");
  if (name != nullptr) portName_ = name;
}

EchoLine::~EchoLine() = default;

// Outside the range that the driver script links.
std::string MissingPortName() { return "COM9"; }
unsigned long BusyErrorCode() { return ERROR_ACCESS_DENIED; }

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// A hung-up line ends every read at once; were that taken for silence, the
// bridge's reader would spin on the dead port instead of reconnecting.
TEST(SerialPortHangUpTest, AHungUpLineReadsAsAFailureNotAsSilence) {
  const char* name = std::getenv("VANTREL_TEST_HANGUP_COM_PORT");
  if (name == nullptr) GTEST_SKIP() << "no hang-up line (VANTREL_TEST_HANGUP_COM_PORT unset)";
  SerialPort port;
  ASSERT_TRUE(port.Open(name, 115200)) << port.LastError();
  // The far end closes once it has this; the hang-up may race the drain, so
  // the write's result is only reported.
  const std::string marker = "<<HANG UP>>";
  const bool wrote =
      port.Write(reinterpret_cast<const uint8_t*>(marker.data()), static_cast<int>(marker.size()));

  std::vector<uint8_t> buf(8192);
  const int size = static_cast<int>(buf.size());
  int result = 0;
  int reads = 0;
  const auto start = Clock::now();
  while (result == 0 && MsSince(start) < 5000) {
    result = port.Read(buf.data(), size, 200);
    ++reads;
  }
  ASSERT_EQ(result, -1) << "after " << reads << " reads in " << MsSince(start)
                        << " ms; marker written: " << wrote;

  // Later reads fail too, or at least wait out their time-out: never a burst
  // of instant zeros.
  for (int i = 0; i < 20; ++i) {
    const auto readStart = Clock::now();
    const int n = port.Read(buf.data(), size, 200);
    const long long elapsed = MsSince(readStart);
    EXPECT_LE(n, 0) << "read " << i;
    if (n == 0) {
      EXPECT_GE(elapsed, 150) << "read " << i << " returned 0 without waiting";
    }
  }
  EXPECT_TRUE(port.IsOpen()) << "a failed read leaves closing to the caller";
}

#include "core/platform.h"

#include "core/windows_include.h"

namespace platform {

const char* const kLineEnd = "\r\n";
const char* const kDefaultSerialPort = "COM3";
const char* const kExampleSerialPort = "COM4";

namespace {
constexpr DWORD kPathBuffer = 260;  // MAX_PATH; longer paths count as unknown
}

std::string TempDirectory() {
  char buffer[kPathBuffer];
  const DWORD n = GetTempPathA(kPathBuffer, buffer);
  if (n == 0 || n >= kPathBuffer) return {};
  return std::string(buffer, n);
}

std::string ExecutablePath() {
  char buffer[kPathBuffer];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, kPathBuffer);
  if (n == 0 || n >= kPathBuffer) return {};
  return std::string(buffer, n);
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace platform

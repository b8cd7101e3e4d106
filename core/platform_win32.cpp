/*
 * Answers the platform questions through the Windows ANSI calls, so narrow paths stay in the
 * system code page, and converts them to and from the wide form that std::filesystem holds.
 * Failures give an empty result or false.
 */
#include "core/platform.h"

#include <string>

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
  // When the buffer is too small, the call returns the size it needs, not a length written.
  if (n == 0 || n >= kPathBuffer) return {};
  return std::string(buffer, n);
}

std::string ExecutablePath() {
  char buffer[kPathBuffer];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, kPathBuffer);
  // A cut path returns the full buffer size, 260, so it is rejected here.
  if (n == 0 || n >= kPathBuffer) return {};
  return std::string(buffer, n);
}

std::filesystem::path PathFromNarrow(const std::string& text) {
  const int size = static_cast<int>(text.size());
  // The first call only measures. The explicit length leaves out the terminator, and empty text
  // ends at the next check.
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string NarrowFromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace platform

/*
 * Answers the platform questions with POSIX calls, the standard filesystem library and /proc. A
 * failed lookup gives an empty string or false, which lets DiagLog::DefaultPath move on to its
 * next choice of directory.
 */
#include "core/platform.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace platform {

const char* const kLineEnd = "\n";
const char* const kDefaultSerialPort = "/dev/ttyACM0";
const char* const kExampleSerialPort = "/dev/ttyACM1";

std::string TempDirectory() {
  // $TMPDIR when set, else /tmp.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : dir.string();
}

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a result filling all 4096 bytes counts as
  // unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::filesystem::path PathFromNarrow(const std::string& text) { return text; }

std::string NarrowFromPath(const std::filesystem::path& path) { return path.string(); }

bool LocalTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace platform

#pragma once
// Small operating-system seam of the service core; one implementation per
// platform (platform_posix.cpp, platform_win32.cpp). Every function may be
// called from any thread.

#include <ctime>
#include <filesystem>
#include <string>

namespace platform {

// The user's temporary directory as the system reports it, or empty.
std::string TempDirectory();
// Full path of the running executable, or empty.
std::string ExecutablePath();
// Narrow path text as the system's narrow file functions read it (the ANSI
// code page on Windows, plain bytes elsewhere) to a path and back; the
// library's own narrow conversion assumes another encoding on Windows.
std::filesystem::path PathFromNarrow(const std::string& text);
std::string NarrowFromPath(const std::filesystem::path& path);
// Local calendar time of `t`; false when the system cannot convert it.
bool LocalTime(std::time_t t, std::tm& out);
// Line end of text files the service writes ("\r\n" on Windows, "\n" elsewhere).
extern const char* const kLineEnd;
// Serial port used when the command line names none.
extern const char* const kDefaultSerialPort;
// A second port name, used by the usage text's example.
extern const char* const kExampleSerialPort;

}  // namespace platform

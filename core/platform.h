#pragma once
// Small operating-system seam of the service core; one implementation per
// platform (platform_posix.cpp, platform_win32.cpp). Every function may be
// called from any thread.

#include <ctime>
#include <string>

namespace platform {

// The user's temporary directory as the system reports it, or empty.
std::string TempDirectory();
// Full path of the running executable, or empty.
std::string ExecutablePath();
// Local calendar time of `t`; false when the system cannot convert it.
bool LocalTime(std::time_t t, std::tm& out);
// Line end of text files the service writes ("\r\n" on Windows, "\n" elsewhere).
extern const char* const kLineEnd;
// Serial port used when the command line names none.
extern const char* const kDefaultSerialPort;
// A second port name, used by the usage text's example.
extern const char* const kExampleSerialPort;

}  // namespace platform

#pragma once
// Small operating-system seam of the service core; one implementation per
// platform (platform_posix.cpp, platform_win32.cpp).

#include <string>

namespace platform {

// The user's temporary directory as the system reports it, or empty.
std::string TempDirectory();
// Full path of the running executable, or empty.
std::string ExecutablePath();
// Line end of text files the service writes ("\r\n" on Windows, "\n" elsewhere).
extern const char* const kLineEnd;
// Serial port used when the command line names none.
extern const char* const kDefaultSerialPort;

}  // namespace platform

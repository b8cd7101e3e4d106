/*
 * Writes timestamped log lines to standard error, one whole line at a time across threads.
 */
#include "web/web_log.h"

#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

namespace web {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG   ";
    case LogLevel::Info: return "INFO    ";
    case LogLevel::Warning: return "WARNING ";
    case LogLevel::Error: return "ERROR   ";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "?       ";
}

// One mutex for every WebLog, since they share standard error and localtime's buffer; the local
// static is initialised once, even when threads race to the first call.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void WebLog::Write(LogLevel level, std::string_view message) const {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> lock(LogMutex());
  // localtime is not reentrant; the log mutex serialises every call here.
  const std::time_t now = std::time(nullptr);
  // Stays empty when localtime fails; the line then starts with "()".
  char stamp[32] = "";
  if (const std::tm* local = std::localtime(&now)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  }
  std::cerr << '(' << stamp << ") [" << LevelName(level) << "] " << message << std::endl;
}

}  // namespace web

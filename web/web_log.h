#pragma once
// The web layer's own messages, on standard error, filtered by level.

#include <atomic>
#include <string_view>

#include "web/http_message.h"

namespace web {

// Thread-safe: the level is read on the I/O and handler threads and may be
// set from any thread.
class WebLog {
 public:
  void SetLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }
  // Writes one line when the level is enabled.
  void Write(LogLevel level, std::string_view message) const;

 private:
  std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
};

}  // namespace web

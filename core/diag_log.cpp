#include "core/diag_log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include "core/platform.h"
#include "core/text_escape.h"

namespace {

// Process-wide state. Function-local statics so that writers running before or
// after main (static constructors, detached threads) always find it alive; it
// is deliberately never destroyed.
struct State {
  std::mutex mutex;
  bool initRan = false;  // any Init, explicit or from the first Write; the log is on from then
  std::string path;      // never empty once initRan is set
};

State& GetState() {
  static State* state = new State();
  return *state;
}

void PrintLogFileLine(const std::string& path) {
  std::cout << "[Diag] log file: " << path << std::endl;
}

// Caller holds the state mutex.
void InitLocked(State& state, bool useGivenPath, const std::string& path) {
  state.initRan = true;
  if (!useGivenPath) {
    state.path = DiagLog::DefaultPath();
    return;
  }
  state.path = path.empty() ? DiagLog::DefaultPath() : path;
  // Plain ofstream: the Windows CRT opens it shared for reading and writing.
  std::ofstream file(state.path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (file.is_open()) PrintLogFileLine(state.path);
}

}  // namespace

void DiagLog::Init(bool useGivenPath, const std::string& path) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  InitLocked(state, useGivenPath, path);
}

void DiagLog::Write(const std::string& tag, const std::string& message) {
  // Messages carry client, device and camera text: escaped, none of it can
  // end the line, forge another or drive the terminal of whoever reads it.
  // Done before the lock, which every writing thread shares.
  const std::string escaped = EscapeForLog(message, message.size());
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The first line of a process that never called Init picks the default file;
  // a writer arriving meanwhile waits on the mutex and sees initRan set.
  if (!state.initRan) InitLocked(state, true, std::string());

  std::string line = Timestamp();
  line += " [";
  line += tag;
  line += "] ";
  line += escaped;
  line += platform::kLineEnd;

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = platform::PathFromNarrow(state.path);
  const bool existed = fs::exists(fs::status(target, ec));
  bool truncate = false;
  if (existed) {
    const std::uintmax_t size = fs::file_size(target, ec);
    truncate = !ec && size >= kMaxBytes;  // an unreadable size counts as small
  }

  std::ofstream file(state.path, std::ios::binary | std::ios::out |
                                     (truncate ? std::ios::trunc : std::ios::app));
  if (!file.is_open()) return;  // dropped; the next line tries again
  if (!existed || truncate) PrintLogFileLine(state.path);
  // A failed write is not reported: the line is lost, as with a failed open,
  // and the log must never fail the caller.
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  file.flush();
}

std::string DiagLog::DefaultPath() {
  namespace fs = std::filesystem;
  fs::path dir = platform::PathFromNarrow(platform::TempDirectory());
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) dir.clear();
  }
  if (dir.empty()) dir = ExecutableDirectory();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows as failed opens later
  return platform::NarrowFromPath(dir / kFileName);
}

std::filesystem::path DiagLog::ExecutableDirectory() {
  const std::filesystem::path exe = platform::PathFromNarrow(platform::ExecutablePath());
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
  }
  return dir;
}

std::string DiagLog::Timestamp() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const std::int64_t units =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t seconds = units / 10000000;
  const std::int64_t millis = units / 10000 - seconds * 1000;

  std::tm local{};
  char clock[16] = "00:00:00";
  if (platform::LocalTime(static_cast<std::time_t>(seconds), local)) {
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%s.%03d", clock, static_cast<int>(millis));
  return text;
}

std::string DiagLog::CurrentPath() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.path;
}

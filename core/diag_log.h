#pragma once
// The process-wide diagnostic log "tavik_diag.log": one timestamped line per
// Write, under a tag. The file is opened, written and closed for every line
// and emptied once it has reached 5 MiB. Safe to call from any thread.

#include <filesystem>
#include <string>

class DiagLog {
 public:
  static constexpr const char* kFileName = "tavik_diag.log";
  static constexpr unsigned long long kMaxBytes = 5242880;  // 5 MiB

  // useGivenPath true: the log is `path` (DefaultPath() when empty) and is
  // emptied at once. False: the log is DefaultPath(), created by the first line.
  static void Init(bool useGivenPath, const std::string& path);
  // The message is written in EscapeForLog's form: control bytes, C1
  // controls and bytes of no UTF-8 escaped, backslashes doubled.
  static void Write(const std::string& tag, const std::string& message);
  static std::string DefaultPath();
  static std::filesystem::path ExecutableDirectory();
  // Local time as HH:MM:SS.mmm.
  static std::string Timestamp();
  // The path in use, empty before the first Init.
  static std::string CurrentPath();
};

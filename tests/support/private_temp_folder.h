#pragma once
// A temporary folder of the process's own: made below the system's temporary
// folder and set as the process's temporary folder (TMPDIR; TMP and TEMP on
// Windows), so that every file the process and its children put there by
// default, the diagnostic log first of all, stays apart from other test runs
// and from a service running on the same machine. Used by the test programs'
// main before anything else runs; not thread-safe (it sets the environment).

#include <filesystem>

class PrivateTempFolder {
 public:
  PrivateTempFolder();
  // Removes the folder with everything in it, unless Keep() was called.
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place, for a look at the files of a failed run.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Points the process's temporary-folder variables at `dir` (platform file).
void SetTempFolderVariables(const std::filesystem::path& dir);

#include "tests/support/private_temp_folder.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

PrivateTempFolder::PrivateTempFolder() {
  const fs::path base = fs::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = base / ("vantrel-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory reports false when the name is taken: try another.
    if (fs::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + base.string());
  SetTempFolderVariables(path_);
}

PrivateTempFolder::~PrivateTempFolder() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // a file still held open (Windows) only leaves the folder behind
}

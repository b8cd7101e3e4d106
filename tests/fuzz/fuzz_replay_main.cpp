// Replays inputs through a fuzz target's entry without libFuzzer, so that the
// seed corpus and every regression input run in each ordinary test build.
// Arguments: files or folders (every regular file in them, sorted, not
// recursive); a folder that does not exist holds nothing (a target without
// regression inputs yet). Fails when no input at all was replayed; a failing
// input aborts inside the target.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/private_temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The file in an allocation of exactly its size, so that a read past the
// input's end is caught by AddressSanitizer as it would be under libFuzzer.
bool ReadFile(const fs::path& path, std::unique_ptr<uint8_t[]>& bytes, size_t& size) {
  std::error_code ec;
  size = static_cast<size_t>(fs::file_size(path, ec));
  if (ec) return false;
  bytes.reset(new uint8_t[size == 0 ? 1 : size]);
  std::ifstream file(path, std::ios::binary);
  return file && file.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  PrivateTempFolder temp;  // a target's files (the web server's static folder) stay this run's own
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path argument(argv[i]);
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(argument, ec)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(argument, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(argument, ec)) {
      files.push_back(argument);
    }
    for (const fs::path& file : files) {
      std::unique_ptr<uint8_t[]> bytes;
      size_t size = 0;
      if (!ReadFile(file, bytes, size)) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return 1;
      }
      std::printf("replay %s (%zu bytes)\n", file.string().c_str(), size);
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(bytes.get(), size);
      ++replayed;
    }
  }
  std::printf("%d inputs replayed\n", replayed);
  if (replayed == 0) std::fprintf(stderr, "no inputs found\n");
  return replayed > 0 ? 0 : 1;
}

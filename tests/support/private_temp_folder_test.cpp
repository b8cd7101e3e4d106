// Run by private_temp_folder_test.sh with the temporary folder pointing at a
// folder that holds a running service's diagnostic log: the script checks
// that the program leaves that folder exactly as it found it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/diag_log.h"

namespace fs = std::filesystem;

TEST(PrivateTempFolderTest, DefaultFilesGoToTheProgramsOwnFolder) {
  const char* outer = std::getenv("VANTREL_OUTER_TEMP");
  ASSERT_NE(outer, nullptr) << "run by private_temp_folder_test.sh";
  // No Init: the first line starts (and empties) the default log in the temp folder.
  DiagLog::Write("Test", "a test's line");
  const fs::path log = DiagLog::CurrentPath();
  EXPECT_TRUE(fs::exists(log)) << log;
  EXPECT_FALSE(fs::equivalent(fs::path(outer), log.parent_path())) << log;
  std::ofstream(fs::temp_directory_path() / "scratch.txt") << "gone with the folder";
}

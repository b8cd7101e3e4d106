// The main of every GoogleTest program: the temporary folder is the
// program's own before any case or child process writes a file.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/private_temp_folder.h"

int main(int argc, char** argv) {
  PrivateTempFolder temp;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) {
    temp.Keep();
    std::cerr << "files of this run kept in " << temp.path().string() << "\n";
  }
  return result;
}

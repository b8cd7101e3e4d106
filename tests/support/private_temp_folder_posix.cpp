/*
 * Points TMPDIR at the given folder, overwriting any inherited value.
 */
#include <stdlib.h>

#include "tests/support/private_temp_folder.h"

void SetTempFolderVariables(const std::filesystem::path& dir) {
  setenv("TMPDIR", dir.c_str(), 1);
}

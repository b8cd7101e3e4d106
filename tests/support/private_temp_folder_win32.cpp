#include <stdlib.h>

#include "tests/support/private_temp_folder.h"

// GetTempPath reads TMP first, then TEMP; _putenv_s changes both the C
// runtime's copy and the process environment that children inherit.
void SetTempFolderVariables(const std::filesystem::path& dir) {
  const std::string text = dir.string();
  _putenv_s("TMP", text.c_str());
  _putenv_s("TEMP", text.c_str());
}

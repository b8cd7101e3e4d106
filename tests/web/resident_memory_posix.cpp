/*
 * Reads the second number of /proc/self/statm, the resident page count, and multiplies it by the
 * page size.
 */
#include "tests/web/resident_memory.h"

#include <unistd.h>

#include <fstream>

namespace web::test {

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace web::test

/*
 * Returns the working set size that Windows reports for the current process, already in bytes, so
 * nothing is scaled.
 */
#include "tests/web/resident_memory.h"

#include "core/windows_include.h"

#include <psapi.h>

namespace web::test {

std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace web::test

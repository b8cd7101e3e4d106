#include "tests/web/resident_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace web::test {

std::size_t ResidentBytes() {
  // Read without allocating: a sampler that calls this every few
  // milliseconds would otherwise count its own freed buffers, which ASan
  // holds back in quarantine.
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long total = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &total, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace web::test

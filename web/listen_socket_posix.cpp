/*
 * Reuses the listening address and reads the descriptor limit from the system.
 */
#include "web/listen_socket.h"

#include <sys/resource.h>

#include <limits>

namespace web {

bool ReuseAddressOnListen() { return true; }

std::size_t DescriptorLimit() {
  rlimit limit{};
  // A failed query counts as unlimited, leaving the caller's own maximum in force.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace web

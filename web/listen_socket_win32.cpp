/*
 * Fixed answers for Windows: no address reuse and no descriptor limit.
 */
#include "web/listen_socket.h"

#include <limits>

namespace web {

bool ReuseAddressOnListen() { return false; }

std::size_t DescriptorLimit() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace web

#pragma once
// Platform choices for the listening socket.

#include <cstddef>

namespace web {

// Whether the listener sets SO_REUSEADDR. POSIX: yes, so a restart can bind
// while old connections sit in TIME_WAIT. Windows: no, because there the
// option lets a second process bind a port that is in use.
bool ReuseAddressOnListen();

// How many descriptors the process may hold open: POSIX, the soft
// RLIMIT_NOFILE; Windows has no such limit on sockets (SIZE_MAX).
std::size_t DescriptorLimit();

}  // namespace web

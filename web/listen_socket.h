#pragma once
// Platform choices for the listening socket.

namespace web {

// Whether the listener sets SO_REUSEADDR. POSIX: yes, so a restart can bind
// while old connections sit in TIME_WAIT. Windows: no, because there the
// option lets a second process bind a port that is in use.
bool ReuseAddressOnListen();

}  // namespace web

#include "web/listen_socket.h"

namespace web {

bool ReuseAddressOnListen() { return false; }

}  // namespace web

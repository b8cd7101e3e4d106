#include "web/listen_socket.h"

namespace web {

bool ReuseAddressOnListen() { return true; }

}  // namespace web

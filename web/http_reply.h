#pragma once
// Private to web/: the bytes of an HTTP reply, written by hand rather than
// through Beast's serializer, which costs more on the trivial routes.

#include <string>
#include <string_view>

#include "web/http_message.h"

namespace web {

struct ReplyForm {
  unsigned version = 11;  // of the request: 10 or 11
  bool keepAlive = true;  // the connection stays open after this reply
  bool isHead = false;    // a HEAD request: the length is sent, the body is not
  std::string_view serverName;
};

// Writes the status line and headers into `wire` (cleared first), with the
// server's own Server, Date, Content-Length and Connection headers; response
// headers that would break the framing are dropped. A small body is moved
// behind the head; a large one stays in `response.body`, to be written as a
// second buffer of the same write. A status outside 100-999 becomes 500.
void BuildReply(const ReplyForm& form, Response& response, std::string& wire);

}  // namespace web

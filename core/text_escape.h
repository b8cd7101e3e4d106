#pragma once
// Outside text (client queries, device names, camera bytes) made safe for a
// line of the diagnostic log or of the console: no byte of it can end the
// line, start a new one or drive the terminal. \r, \n and \t keep their
// letters; other escaped bytes become \xNN with upper-case hex digits.

#include <cstddef>
#include <string>

// The diagnostic log's form: printable ASCII stays, a backslash is doubled
// and every other byte is escaped. At most maxBytes bytes of input are read.
std::string EscapeForLog(const std::string& bytes, size_t maxBytes);

// A console line: the control bytes (below 0x20, and 0x7F) are escaped in
// the log's form; everything else, UTF-8 text and the backslashes of Windows
// device paths included, stays as it is.
std::string EscapeControlBytes(const std::string& text);

#pragma once
// Outside text (client queries, device names, camera bytes) made safe for a
// line of the diagnostic log or of the console: no byte of it can end the
// line, start a new one or drive the terminal. Printable ASCII and
// well-formed UTF-8 of printable characters (U+00A0 and up) stay as they are;
// the control bytes (below 0x20, and 0x7F), the two bytes of a C1 control
// written as UTF-8 (U+0080 to U+009F, such as U+009B, a terminal's CSI) and
// every byte that is no part of well-formed UTF-8 are escaped: \r, \n and \t
// keep their letters, other bytes become \xNN with upper-case hex digits.

#include <cstddef>
#include <string>

// The diagnostic log's form: the backslash is doubled as well, so that the
// text reads back byte for byte. At most maxBytes bytes of input are read.
std::string EscapeForLog(const std::string& bytes, size_t maxBytes);

// A console line: the backslash stays, for the Windows device paths people
// read there.
std::string EscapeControlBytes(const std::string& text);

#include "core/text_escape.h"

namespace {

// The one escaping loop; `logForm` adds the backslash and every byte outside
// printable ASCII to the control bytes.
std::string Escape(const std::string& bytes, size_t maxBytes, bool logForm) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t count = bytes.size() < maxBytes ? bytes.size() : maxBytes;
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\\':
        out += logForm ? "\\\\" : "\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const bool control = c < 0x20 || c == 0x7F;
        if (!control && (!logForm || c <= 0x7E)) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string EscapeForLog(const std::string& bytes, size_t maxBytes) {
  return Escape(bytes, maxBytes, true);
}

std::string EscapeControlBytes(const std::string& text) { return Escape(text, text.size(), false); }

#include "core/text_escape.h"

namespace {

void AppendEscapedByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      return;
  }
}

// The lead bytes of well-formed UTF-8 for the characters from U+00A0 up, with
// the range their second byte must fall in: C2 80 to C2 9F are the C1
// controls, and overlong forms, surrogates and values above U+10FFFF are no
// UTF-8, so no other spelling of a control byte gets through.
struct Utf8Lead {
  unsigned char first, last;  // the lead bytes
  size_t length;              // of the whole sequence
  unsigned char low, high;    // the second byte
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xC2, 2, 0xA0, 0xBF}, {0xC3, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the printable UTF-8 character that starts at bytes[i] and
// ends before `end`; 0 when there is none.
size_t PrintableUtf8Length(const std::string& bytes, size_t i, size_t end) {
  const unsigned char lead = static_cast<unsigned char>(bytes[i]);
  for (const Utf8Lead& form : kUtf8Leads) {
    if (lead < form.first || lead > form.last) continue;
    if (end - i < form.length) return 0;
    for (size_t k = 1; k < form.length; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? form.low : 0x80) || c > (k == 1 ? form.high : 0xBF)) return 0;
    }
    return form.length;
  }
  return 0;
}

// The one escaping loop; `logForm` doubles the backslash.
std::string Escape(const std::string& bytes, size_t maxBytes, bool logForm) {
  const size_t count = bytes.size() < maxBytes ? bytes.size() : maxBytes;
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count;) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    if (c == '\\') {
      out += logForm ? "\\\\" : "\\";
      ++i;
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
      ++i;
    } else if ((length = PrintableUtf8Length(bytes, i, count)) != 0) {
      out.append(bytes, i, length);
      i += length;
    } else {
      AppendEscapedByte(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string EscapeForLog(const std::string& bytes, size_t maxBytes) {
  return Escape(bytes, maxBytes, true);
}

std::string EscapeControlBytes(const std::string& text) { return Escape(text, text.size(), false); }

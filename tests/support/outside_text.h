#pragma once
// Outside text as clients, devices and cameras may send it, with the bytes
// that could end a console or log line, forge the next one or drive the
// terminal, and the check that a printed line holds none of them raw.
// Header only.

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

struct OutsideText {
  const char* name;
  std::string bytes;
};

// The line breaks start a line that would pass for one of the service's own.
inline const std::vector<OutsideText>& OutsideTexts() {
  static const std::vector<OutsideText> texts = {
      {"LF", "a\n12:00:00.000 [SerialBridge]  evt=forged port=x"},
      {"CR", "a\r[DeviceManager] forged"},
      {"ESC sequence", "a\x1b[2J\x1b]0;forged\x07"},
      {"NUL", std::string("a\0b", 3)},
      {"DEL", "a\x7f"},
      {"U+009B as UTF-8", "a\xc2\x9b" "2J"},
      {"lone 0x9B", "a\x9b" "2J"},
      {"UTF-8 text", "Kamera M\xc3\xbcnchen"},
  };
  return texts;
}

// The one printable character above ASCII in OutsideTexts(), which stays.
constexpr const char* kKeptUtf8 = "\xc3\xbc";

// Empty when `line` (one line, without its end) is printable ASCII apart from
// kKeptUtf8; otherwise where its first raw byte is.
inline std::string RawByteIn(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, kKeptUtf8) == 0) {
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c <= 0x7E) continue;
    char text[64];
    std::snprintf(text, sizeof text, "raw byte 0x%02X at %zu", c, i);
    return text;
  }
  return "";
}

// `text` cut at each LF; a CR before the LF ends the line too, one inside it
// stays (and is a raw byte there).
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace test_support

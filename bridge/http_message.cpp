#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/http_message.h"

#include "core/text.h"

namespace {

using Hint = AnswerHint;

constexpr size_t kNotFound = static_cast<size_t>(-1);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// First occurrence of needle in data[from, size); memchr on the first byte
// keeps it linear and fast for the short needles used here.
size_t FindBytes(const char* data, size_t size, size_t from, const char* needle, size_t needleLen) {
  if (needleLen == 0) return from <= size ? from : kNotFound;
  // from is compared first because size - from would wrap around when from is larger.
  if (from > size || size - from < needleLen) return kNotFound;
  const char first = needle[0];
  const size_t last = size - needleLen;  // last possible start
  size_t pos = from;
  while (pos <= last) {
    // Only starts up to last are searched, so the memcmp below stays inside data: with size 10 and
    // a 4-byte needle, last is 6 and the compare ends at byte 9.
    const void* hit = std::memchr(data + pos, first, last - pos + 1);
    if (hit == nullptr) return kNotFound;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (std::memcmp(data + pos + 1, needle + 1, needleLen - 1) == 0) return pos;
    ++pos;
  }
  return kNotFound;
}

// FindBytes from the start of data, resuming at from, which is then moved to
// the hit or to the first start that the next, longer buffer must still try.
size_t FindResuming(const char* data, size_t size, size_t& from, const char* needle, size_t needleLen) {
  const size_t pos = FindBytes(data, size, from, needle, needleLen);
  if (pos != kNotFound) {
    from = pos;
  } else if (size >= needleLen && size - needleLen + 1 > from) {
    from = size - needleLen + 1;
  }
  return pos;
}

// The end of a chunked message: just past the first CR LF "0" CR LF CR LF of
// the buffer, or when there is none, past its first LF "0" LF LF. One pass
// over the "0" bytes finds both, at memchr's pace even when the body is all
// line ends (small chunks), where a search by the markers' first byte stops
// every few bytes.
size_t FindChunkedEnd(const char* data, size_t size, ResponseScan& scan) {
  size_t lfEnd = kNotFound;
  size_t pos = scan.chunkZeroFrom;
  while (pos < size) {
    const void* hit = std::memchr(data + pos, '0', size - pos);
    if (hit == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (pos >= 2 && size - pos >= 5 && std::memcmp(data + pos - 2, "\r\n0\r\n\r\n", 7) == 0) {
      scan.chunkZeroFrom = pos;
      return pos - 2 + 7;
    }
    if (lfEnd == kNotFound && pos >= 1 && size - pos >= 3 && std::memcmp(data + pos - 1, "\n0\n\n", 4) == 0) {
      lfEnd = pos - 1 + 4;
    }
    ++pos;
  }
  // A "0" this close to the end may still become part of a CR LF marker.
  if (size >= 4 && size - 4 > scan.chunkZeroFrom) scan.chunkZeroFrom = size - 4;
  return lfEnd;
}

size_t FindIn(const std::string& text, size_t from, const char* needle, size_t needleLen) {
  return FindBytes(text.data(), text.size(), from, needle, needleLen);
}

// strtol's reading of a signed decimal number in [text, end), limited to 32
// bits: false when there are no digits or the value does not fit.
bool ReadInt32(const char* text, const char* end, int32_t& value) {
  while (text < end && IsAsciiSpace(*text)) ++text;
  bool negative = false;
  if (text < end && (*text == '+' || *text == '-')) negative = *text++ == '-';
  if (text >= end || !IsDigit(*text)) return false;
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; text < end && IsDigit(*text); ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// The code between the first two blanks of the status line; 0 when unreadable.
int32_t ReadStatus(const char* header, size_t headerLen) {
  const char* lf = static_cast<const char*>(std::memchr(header, '\n', headerLen));
  size_t lineLen = lf != nullptr ? static_cast<size_t>(lf - header) : headerLen;
  if (lineLen > 0 && header[lineLen - 1] == '\r') --lineLen;
  const char* end = header + lineLen;
  // For "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, and the text between them is 404.
  const char* first = static_cast<const char*>(std::memchr(header, ' ', lineLen));
  if (first == nullptr || first + 1 >= end) return 0;
  const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
  if (second == nullptr) return 0;
  int32_t status = 0;
  if (!ReadInt32(first + 1, second, status)) return 0;
  return status;
}

}  // namespace

ParseOutcome ParseHttpResponse(const uint8_t* bytes, size_t size, CameraHttpResponse& out,
                               size_t& messageLength, ResponseScan* scan) {
  const char* data = reinterpret_cast<const char*>(bytes);
  if (data == nullptr) return ParseOutcome::Incomplete;
  ResponseScan fresh;  // a call without a scan searches from the start
  ResponseScan& at = scan != nullptr ? *scan : fresh;
  if (at.completeAt != 0 && size < at.completeAt) return ParseOutcome::Incomplete;
  at.completeAt = 0;

  size_t separatorLen = 4;
  size_t headerEnd = FindResuming(data, size, at.crlfHeaderEnd, "\r\n\r\n", 4);
  if (headerEnd == kNotFound) {
    separatorLen = 2;
    headerEnd = FindResuming(data, size, at.lfHeaderEnd, "\n\n", 2);
    if (headerEnd == kNotFound) return ParseOutcome::Incomplete;
  }
  const size_t bodyStart = headerEnd + separatorLen;
  // Reused per thread: parsing runs for every answer and needs no allocation
  // once the buffer has grown to the usual header size.
  thread_local std::string lowerHeader;
  lowerHeader.assign(data, headerEnd);
  for (char& c : lowerHeader) c = LowerAscii(c);

  size_t messageEnd = 0;
  uint64_t contentLength = 0;
  bool tooLarge = false;
  if (ParseContentLength(lowerHeader, contentLength, &tooLarge)) {
    if (contentLength > size - bodyStart) {
      // A CR LF CR LF header end stays where it is however many bytes come;
      // an LF LF one may give way to a CR LF CR LF further on.
      if (separatorLen == 4) at.completeAt = bodyStart + static_cast<size_t>(contentLength);
      return ParseOutcome::Incomplete;
    }
    messageEnd = bodyStart + static_cast<size_t>(contentLength);
  } else if (tooLarge) {
    return ParseOutcome::TooLarge;
  } else if (Contains(lowerHeader, "transfer-encoding: chunked")) {
    const size_t end = FindChunkedEnd(data, size, at);
    if (end == kNotFound) return ParseOutcome::Incomplete;
    messageEnd = end;
  } else {
    messageEnd = bodyStart;
  }

  out.contentType.clear();
  out.body.clear();
  out.error.clear();
  out.status = ReadStatus(data, headerEnd);
  out.ok = false;

  if (FindHeaderValue(lowerHeader, "content-type:", out.contentType)) {
    const size_t semicolon = out.contentType.find(';');
    if (semicolon != std::string::npos) {
      out.contentType = TrimWhitespace(std::string_view(out.contentType).substr(0, semicolon));
    }
  }
  // An LF-only end marker may lie before a CR LF header end found further on:
  // the body is then empty rather than a negative range.
  if (messageEnd > bodyStart) out.body.assign(data + bodyStart, messageEnd - bodyStart);
  out.ok = out.status >= 200 && out.status <= 299;
  if (!out.ok) out.error = "HTTP " + std::to_string(out.status);
  messageLength = messageEnd;
  return ParseOutcome::Complete;
}

// method, path and host go in unescaped and unchecked; IsValidRequestPath is the test to run on
// the path beforehand.
std::string BuildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body) {
  std::string text;
  text.reserve(method.size() + path.size() + host.size() + body.size() + 80);
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(host).append("\r\n");
  text.append("Connection: keep-alive\r\n");
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n");
  text.append(body);
  return text;
}

bool IsValidRequestPath(const std::string& path) {
  for (char c : path) {
    // Unsigned, because bytes from 0x80 up are negative where char is signed and would then count
    // as below 0x21. They pass, as does an empty path.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return false;
  }
  return true;
}

AnswerHint ClassifyResponseHint(const CameraHttpResponse& response,
                                                    std::string& key) {
  key.clear();
  if (StartsWithIgnoreCase(response.contentType, "image/")) return Hint::Image;
  const std::string body = ToLower(response.body);
  if (Contains(body, "pan_pos") && Contains(body, "tilt_pos")) return Hint::PtQuery;
  if (Contains(body, "unit") && Contains(body, "speed") && Contains(body, "name"))
    return Hint::PresetGetInfo;
  if (Contains(body, "\"key\"") || Contains(body, "\"k\"")) {
    std::string value;
    if (ExtractJsonStringValue(response.body, "key", value) ||
        ExtractJsonStringValue(response.body, "k", value))
      key = ToLower(value);
    return Hint::CtrlGetByKey;
  }
  return Hint::None;
}

const char* ResponseHintName(AnswerHint hint) {
  switch (hint) {
    case Hint::Image:
      return "image";
    case Hint::PtQuery:
      return "pt_query";
    case Hint::CtrlGetByKey:
      return "ctrl_get_by_key";
    case Hint::PresetGetInfo:
      return "preset_get_info";
    case Hint::None:
      break;
  }
  return "none";
}

// key must be in lower case, as ClassifyResponseHint returns it, since only the path is lowered
// here.
bool PathFitsHint(const std::string& path, AnswerHint hint, const std::string& key) {
  const std::string lower = ToLower(path);
  switch (hint) {
    case Hint::Image:
      return !lower.empty() && Contains(lower, "/app_data/") &&
             (Contains(lower, "act=thm") || Contains(lower, "thm_"));
    case Hint::PtQuery:
      return Contains(lower, "/ctrl/pt?action=query&detail=y");
    case Hint::CtrlGetByKey:
      // An empty key accepts any path with /ctrl/get; the key "iso" fits "/ctrl/get?k=ISO".
      return Contains(lower, "/ctrl/get") &&
             (key.empty() || lower.find("k=" + key) != std::string::npos ||
              lower.find("key=" + key) != std::string::npos);
    case Hint::PresetGetInfo:
      return Contains(lower, "/ctrl/preset?action=get_info&index=");
    case Hint::None:
      break;
  }
  return false;
}

bool ExtractJsonStringValue(const std::string& body, const std::string& keyName, std::string& value) {
  const std::string lower = ToLower(body);
  const std::string needle = "\"" + ToLower(keyName) + "\"";
  // ToLower keeps the length, so a position found in lower is valid in body, and the value keeps
  // its case. In {"key":"ISO"} at is 1, after 6, open 7 and close 11, which gives ISO.
  const size_t at = lower.find(needle);
  if (at == std::string::npos) return false;
  const size_t after = at + needle.size();
  if (after >= body.size()) return false;
  const size_t colon = body.find(':', after);
  if (colon == std::string::npos) return false;
  const size_t open = body.find('"', colon + 1);
  if (open == std::string::npos) return false;
  const size_t close = body.find('"', open + 1);
  // An empty string counts as not found, and value stays unchanged.
  if (close == std::string::npos || close == open + 1) return false;
  value = body.substr(open + 1, close - open - 1);
  return true;
}

bool ParseContentLength(const std::string& lowerHeaderBlock, uint64_t& length, bool* tooLarge) {
  if (tooLarge != nullptr) *tooLarge = false;
  static const char kName[] = "content-length:";
  size_t pos = FindIn(lowerHeaderBlock, 0, kName, sizeof(kName) - 1);
  if (pos == kNotFound) return false;
  pos += sizeof(kName) - 1;
  while (pos < lowerHeaderBlock.size() && IsAsciiSpace(lowerHeaderBlock[pos])) ++pos;
  if (pos >= lowerHeaderBlock.size() || !IsDigit(lowerHeaderBlock[pos])) return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; pos < lowerHeaderBlock.size() && IsDigit(lowerHeaderBlock[pos]); ++pos) {
    // Keep reading the run once it overflows so that its end is not mistaken for a length.
    if (!overflow) {
      value = value * 10 + static_cast<uint64_t>(lowerHeaderBlock[pos] - '0');
      overflow = value > 0xFFFFFFFFull;
    }
  }
  if (overflow) {
    if (tooLarge != nullptr) *tooLarge = true;
    return false;
  }
  length = value;
  return true;
}

bool FindHeaderValue(const std::string& lowerHeaderBlock, const std::string& nameWithColon,
                     std::string& value) {
  size_t pos = FindIn(lowerHeaderBlock, 0, nameWithColon.data(), nameWithColon.size());
  if (pos == kNotFound) return false;
  pos += nameWithColon.size();
  while (pos < lowerHeaderBlock.size() && IsAsciiSpace(lowerHeaderBlock[pos])) ++pos;
  size_t end = FindIn(lowerHeaderBlock, pos, "\n", 1);
  if (end == kNotFound) end = lowerHeaderBlock.size();
  if (end > pos && lowerHeaderBlock[end - 1] == '\r') --end;
  std::string trimmed = TrimWhitespace(std::string_view(lowerHeaderBlock).substr(pos, end - pos));
  if (trimmed.empty()) return false;
  value = std::move(trimmed);
  return true;
}

// Walks through the "key" names until one is "https_on", then takes the first "value" behind it.
// httpsOn is written only when that text is "on" or "off", in upper or lower case.
bool ParseHttpsOnSetting(const std::string& body, bool& httpsOn) {
  const std::string lower = ToLower(body);
  // Finds the colon after from, then the text between the next two double quotes.
  auto quotedAfterColon = [&lower](size_t from, std::string& text, size_t& next) {
    const size_t colon = lower.find(':', from);
    if (colon == std::string::npos) return false;
    const size_t open = lower.find('"', colon + 1);
    if (open == std::string::npos) return false;
    const size_t close = lower.find('"', open + 1);
    if (close == std::string::npos) return false;
    text = lower.substr(open + 1, close - open - 1);
    next = close + 1;
    return true;
  };
  size_t pos = 0;
  std::string name;
  for (;;) {
    const size_t keyAt = lower.find("\"key\"", pos);
    if (keyAt == std::string::npos) return false;
    // pos moves behind the name just read, so each round starts further on and the loop ends. 5 is
    // the length of "key" with its quotes.
    if (!quotedAfterColon(keyAt + 5, name, pos)) return false;
    if (name == "https_on") break;
  }
  const size_t valueAt = lower.find("\"value\"", pos);
  if (valueAt == std::string::npos) return false;
  std::string value;
  size_t next = 0;
  if (!quotedAfterColon(valueAt + 7, value, next)) return false;
  if (value == "on") {
    httpsOn = true;
    return true;
  }
  if (value == "off") {
    httpsOn = false;
    return true;
  }
  return false;
}

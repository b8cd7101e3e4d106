// The camera answer parser and the pieces of the pairing, on the bytes of
// the data channel as the camera sends them (one or more answers in a row).
//
// Input: the bytes of the HTTP stream.
//
// Checks: ParseHttpResponse cuts and reads every answer exactly as a plain
// reading of the answer rules does (header end, Content-Length, chunked end
// marker, status line, content type, body); ClassifyResponseHint and
// PathFitsHint agree with those rules; EscapeForLog writes printable text
// (no control byte, no C1 control as UTF-8) that reads back to the bytes it
// was given.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/serial_http_client.h"
#include "core/text_escape.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Hint = SerialHttpClient::ResponseHint;
using Response = SerialHttpClient::HttpResponse;
using fuzz::Require;

// The span from tab to carriage return also takes in line feed, vertical tab and form feed. The
// set is fixed, whatever the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The defaults are the result for a stream that needs more bytes: ReadAnswer returns early with
// them untouched. The length and the answer are filled for Complete alone.
struct Expected {
  ParseOutcome outcome = ParseOutcome::Incomplete;
  size_t length = 0;
  Response answer;
};

// Reads the number between the first two spaces of the first line: "HTTP/1.1 200 OK" gives 200,
// while "HTTP/1.1 200" has no second space and gives 0. Every failure gives 0, which ReadAnswer
// turns into not ok with the error "HTTP 0".
int32_t StatusOf(const std::string& header) {
  std::string line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t first = line.find(' ');
  if (first == std::string::npos || first + 1 >= line.size()) return 0;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return 0;
  const std::string code = line.substr(first + 1, second - first - 1);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(code.c_str(), &end, 10);
  // An end at the start means no number was read, as when two spaces stand side by side. Text
  // after the digits is accepted: "200x" reads as 200.
  if (end == code.c_str() || errno == ERANGE) return 0;
  // strtoll accepts what the C library's isspace accepts, the same set as IsSpace.
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

// The answer rules read plainly, with std::string searches.
Expected ReadAnswer(const std::string& buffer) {
  Expected expected;
  // CRLF CRLF is sought in the whole buffer before LF LF is tried, so an earlier LF LF is header
  // text once a CRLF CRLF has arrived. The cut can thus depend on how much of the stream is there.
  size_t separator = 4;
  size_t headerEnd = buffer.find("\r\n\r\n");
  if (headerEnd == std::string::npos) {
    separator = 2;
    headerEnd = buffer.find("\n\n");
    if (headerEnd == std::string::npos) return expected;
  }
  const std::string header = buffer.substr(0, headerEnd);
  const std::string lower = Lower(header);
  const size_t bodyStart = headerEnd + separator;

  size_t end = 0;
  size_t at = lower.find("content-length:");
  bool haveLength = false;
  if (at != std::string::npos) {
    at += 15;
    while (at < lower.size() && IsSpace(lower[at])) ++at;
    size_t digitsEnd = at;
    while (digitsEnd < lower.size() && IsDigit(lower[digitsEnd])) ++digitsEnd;
    // Without a digit the field counts as absent, and the chunked rule below gets its turn.
    if (digitsEnd > at) {
      const std::string digits = lower.substr(at, digitsEnd - at);
      // Leading zeros go first so that the digit count shows the size; for all zeros
      // find_first_not_of gives npos, which min turns into an empty text. Ten digits compare as
      // text in numeric order: 4294967295 passes, 4294967296 is TooLarge.
      const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
      if (significant.size() > 10 || (significant.size() == 10 && significant > "4294967295")) {
        expected.outcome = ParseOutcome::TooLarge;
        return expected;
      }
      const unsigned long long length = std::strtoull(digits.c_str(), nullptr, 10);
      // Comparing with the bytes left avoids adding an unchecked length to bodyStart, which could
      // overflow a 32-bit size_t.
      if (buffer.size() - bodyStart < length) return expected;
      end = bodyStart + static_cast<size_t>(length);
      haveLength = true;
    }
  }
  if (!haveLength) {
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      // Both markers are sought from the start of the buffer, and the CRLF form wins even when the
      // LF form comes first. They are 7 and 4 bytes long and stay in the body with the chunk
      // sizes: nothing is decoded.
      const size_t crlf = buffer.find("\r\n0\r\n\r\n");
      const size_t lf = buffer.find("\n0\n\n");
      if (crlf != std::string::npos) {
        end = crlf + 7;
      } else if (lf != std::string::npos) {
        end = lf + 4;
      } else {
        return expected;
      }
    } else {
      // With neither a length nor chunks the answer ends with its header, and the bytes behind it
      // start the next answer.
      end = bodyStart;
    }
  }

  expected.outcome = ParseOutcome::Complete;
  expected.length = end;
  Response& answer = expected.answer;
  answer.status = StatusOf(header);
  size_t type = lower.find("content-type:");
  if (type != std::string::npos) {
    type += 13;
    while (type < lower.size() && IsSpace(lower[type])) ++type;
    // Without a line feed, find gives npos and substr takes the rest of the header. The value
    // comes from the lower-case copy, so "Application/JSON; charset=utf-8" is expected as
    // "application/json".
    std::string value = lower.substr(type, lower.find('\n', type) - type);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    value = Trim(value);
    const size_t semicolon = value.find(';');
    if (semicolon != std::string::npos) value = Trim(value.substr(0, semicolon));
    answer.contentType = value;
  }
  // An LF marker can lie inside a header that ends in CRLF CRLF, which puts end before bodyStart.
  // The body then stays empty and the subtraction cannot wrap.
  if (end > bodyStart) answer.body = buffer.substr(bodyStart, end - bodyStart);
  answer.ok = answer.status >= 200 && answer.status <= 299;
  if (!answer.ok) answer.error = "HTTP " + std::to_string(answer.status);
  return expected;
}

// The order decides when several rules match: an image type wins whatever the body holds, and a
// body with pan_pos, tilt_pos and "key" is PtQuery.
Hint ExpectedHint(const Response& answer) {
  if (Lower(answer.contentType).compare(0, 6, "image/") == 0) return Hint::Image;
  const std::string body = Lower(answer.body);
  auto has = [&body](const char* text) { return body.find(text) != std::string::npos; };
  if (has("pan_pos") && has("tilt_pos")) return Hint::PtQuery;
  if (has("unit") && has("speed") && has("name")) return Hint::PresetGetInfo;
  if (has("\"key\"") || has("\"k\"")) return Hint::CtrlGetByKey;
  return Hint::None;
}

// Reads EscapeForLog's text back into bytes; false when it is not its form.
// Bytes from 0x80 up are its UTF-8 text, kept as they are.
bool Unescape(const std::string& text, std::string& bytes) {
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return false;  // a C1 control, or a lead byte without its follower
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\': bytes += '\\'; break;
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void CheckPairing(const Response& answer) {
  std::string key;
  const Hint hint = ClassifyResponseHint(answer, key);
  Require(hint == ExpectedHint(answer), "hint as the answer's content shows");
  Require(key == Lower(key), "key in lower case");
  if (hint != Hint::CtrlGetByKey) Require(key.empty(), "a key only for ctrl_get_by_key");
  // The paths that the service itself sends, against every hint.
  static const char* const kPaths[] = {"/ctrl/get?k=iso", "/ctrl/pt?action=query&detail=y",
                                       "/ctrl/preset?action=get_info&index=1",
                                       "/app_data/thm_001.jpg", "/ctrl/getbatch?catalog=security", ""};
  for (const char* path : kPaths) {
    const bool fits = PathFitsHint(path, hint, key);
    if (hint == Hint::None) Require(!fits, "no path fits hint none");
    if (*path == '\0') Require(!fits, "the empty path fits no hint");
  }
  // The limit counts bytes of the body, not characters of the escaped text, which can be four
  // times as long.
  const std::string escaped = EscapeForLog(answer.body, 64);
  std::string back;
  Require(Unescape(escaped, back), "log text is printable escapes");
  Require(back == answer.body.substr(0, 64), "log text reads back to the body's first 64 bytes");
}

// The path is left out because the parser must not touch it; the caller checks that separately.
bool Same(const Response& a, const Response& b) {
  return a.contentType == b.contentType && a.status == b.status && a.body == b.body && a.ok == b.ok &&
         a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  // A complete answer is at least as long as its two-byte separator, so each round shortens the
  // buffer. The cap bounds the work on a long run of tiny answers.
  for (int answers = 0; answers < 64; ++answers) {
    Response answer;
    answer.path = "/kept";
    size_t length = 0;
    const ParseOutcome outcome =
        ParseHttpResponse(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), answer, length);
    const Expected expected = ReadAnswer(buffer);
    Require(outcome == expected.outcome, "same outcome as the answer rules");
    // Incomplete and TooLarge give no length to cut by, so nothing behind them can be read.
    if (outcome != ParseOutcome::Complete) break;
    Require(length == expected.length, "answer cut where the rules end it");
    Require(answer.path == "/kept", "parser leaves the path alone");
    Require(Same(answer, expected.answer), "answer read as the rules read it");
    CheckPairing(answer);
    buffer.erase(0, length);
  }
  return 0;
}

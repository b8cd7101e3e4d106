/*
 * Turns a response into the bytes to send: status line, filtered handler headers, the server's own
 * headers, then a small body. BuildReply() overwrites out and changes res. A body still left in
 * res afterwards was too large to copy, and the caller has to send it right behind out.
 */
#include "web/http_reply.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <ostream>  // boost/beast/http/status.hpp uses it without including it

#include <boost/beast/http/status.hpp>

#include "web/url_decode.h"

namespace web {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kInlineBody = 4 * 1024;  // smaller bodies are copied behind the head

// The current Date header value, formatted once per second per thread and
// without the locale.
std::string_view HttpDate() {
  // One cache per thread needs no lock. The returned view points into text, so it holds only until
  // this thread formats a later second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32] = "";
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now == cachedSecond) return {text, length};
  std::tm utc{};
#ifdef _WIN32
  if (gmtime_s(&utc, &now) != 0) return {};
#else
  if (gmtime_r(&now, &utc) == nullptr) return {};
#endif
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // snprintf returns the length it wanted to write, which may exceed the buffer, hence the clamp.
  length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
  cachedSecond = now;
  return {text, length};
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  // Digits are written from the back: 204 stores 4, 0, 2. Testing after the step makes zero come
  // out as "0".
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, end);
}

}  // namespace

void BuildReply(const ReplyForm& form, Response& res, std::string& out) {
  // The status line needs three digits; any other status replaces the whole response, headers
  // included.
  if (res.status < 100 || res.status > 999) res = Response(500, "Internal Server Error");
  out.clear();
  out += "HTTP/";
  // The version is a two-digit number: 11 gives "1.1" and 10 gives "1.0".
  out += static_cast<char>('0' + form.version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + form.version % 10);
  out += ' ';
  AppendNumber(out, static_cast<unsigned>(res.status));
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.headers) {
    // The framing headers are the server's own; a line break would split
    // the header block.
    if (EqualsIgnoreCase(name, "Server") || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        name.empty() || HasLineBreak(name) || HasLineBreak(value)) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Date")) hasDate = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Server: ";
  out += form.serverName;
  out += "\r\n";
  if (!hasDate) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodyless) {
    // A HEAD reply still states the length of the body it leaves out.
    out += "Content-Length: ";
    AppendNumber(out, res.body.size());
    out += "\r\n";
  }
  // HTTP/1.1 keeps connections open by default and 1.0 closes them, so only the departure from
  // each default is announced.
  if (form.version >= 11 && !form.keepAlive) out += "Connection: close\r\n";
  if (form.version < 11 && form.keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // A body of 4096 bytes is still copied; one of 4097 stays in res.
  if (bodyless || form.isHead) {
    res.body.clear();
  } else if (res.body.size() <= kInlineBody) {
    out += res.body;
    res.body.clear();
  }
}

}  // namespace web

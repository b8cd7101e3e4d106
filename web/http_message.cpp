/*
 * Finds headers by name regardless of case and picks single values out of the raw query text,
 * decoding them on demand. Both Header() methods return a pointer to the first match inside the
 * vector, so a later SetHeader() on the same response can invalidate it.
 */
#include "web/http_message.h"

#include <algorithm>

#include "web/url_decode.h"

namespace web {
namespace {

const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

const std::string* Request::Header(std::string_view name) const { return FindHeader(headers, name); }

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = query;
  // The first match wins. With "a=1&&b=x+y" and key "b", "a=1" does not match, the empty part is
  // skipped and "b=x+y" yields "x y".
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (PercentDecode(part.substr(0, eq), true) != key) continue;
    if (eq == std::string_view::npos) return std::string{};
    return PercentDecode(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string value) {
  auto it = std::remove_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers.erase(it, headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::Header(std::string_view name) const { return FindHeader(headers, name); }

}  // namespace web

#pragma once
// Percent decoding of request paths and query parts.

#include <string>
#include <string_view>

namespace web {

// Decodes %XX escapes; with plusAsSpace also '+' (query parts). A '%' that is
// not followed by two hex digits is kept as it is.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// True when the two names are equal ignoring ASCII case (header names).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace web

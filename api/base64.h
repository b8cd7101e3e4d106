#pragma once
// Base64 of RFC 4648 with the standard alphabet, padded with "=", no line
// breaks: 4 * ceil(n / 3) characters for n bytes; empty for empty input.

#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);

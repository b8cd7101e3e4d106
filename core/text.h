#pragma once
// ASCII text helpers that every layer shares. Only ASCII bytes are classed
// (as the "C" locale's tolower and isspace class them, without its lookup
// per byte); UTF-8 and every other byte pass through unchanged. Pure
// functions, any thread. Escaping for log lines is in core/text_escape.h.

#include <string>
#include <string_view>

// c lowered when it is an ASCII capital (A to Z); any other byte as it is.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True for the six white-space bytes: blank, TAB, LF, VT, FF and CR.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// text with every ASCII capital lowered.
std::string ToLower(std::string text);

// text without its leading and trailing white-space bytes (IsAsciiSpace).
std::string TrimWhitespace(std::string_view text);

// Whether part occurs in text, byte for byte; an empty part is always found.
bool Contains(std::string_view text, std::string_view part);

// Whether text begins with prefix, ASCII letters compared without case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

/*
 * Holds tables of input and expected output against the escaping, case, trimming, search and port
 * helpers. Many inputs are raw bytes, because the edges under test are controls, broken UTF-8 and
 * bytes above 0x7F. The two escaping functions run over one shared table, so a change that makes
 * log and console disagree on one of its rows fails there. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoint_defaults.h"
#include "core/text.h"
#include "core/text_escape.h"

namespace {

// The limit counts input bytes, not escaped characters: 63 letters plus CR and LF with a limit of
// 64 keep the CR, which grows to two characters, so 65 come out and the LF is dropped.
TEST(EscapeForLog, EscapesAndCuts) {
  struct Case {
    std::string bytes;
    size_t max;
    std::string expected;
  };
  // The row that starts with a NUL passes its length of 4, since a string built from the bare
  // literal would be empty.
  const std::vector<Case> cases = {
      {"a\\b", 64, "a\\\\b"},
      {"\r\n\t", 64, "\\r\\n\\t"},
      {"\x1B[0m", 64, "\\x1B[0m"},
      {std::string("\0\x7F\xFF\x80", 4), 64, "\\x00\\x7F\\xFF\\x80"},
      {" ~\"", 64, " ~\""},
      {std::string(100, 'a'), 64, std::string(64, 'a')},
      {std::string(63, 'b') + "\r\n", 64, std::string(63, 'b') + "\\r"},
      {"abc", 0, ""},
      {"", 64, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.bytes, c.max), c.expected) << c.expected;
}

// Both forms escape the same bytes: controls, C1 controls written as UTF-8,
// and every byte of no well-formed UTF-8 (overlong forms, surrogates, values
// above U+10FFFF, cut sequences); printable UTF-8 stays. Only the log doubles
// the backslash.
TEST(EscapeForLog, KeepsPrintableUtf8AndEscapesC1AndMalformedBytesLikeTheConsole) {
  struct Case {
    std::string bytes, escaped;
  };
  // Literals such as "\xC2\x9B" "2J" are split because a hex escape takes in the hex digits that
  // follow and would swallow the 2.
  const std::vector<Case> cases = {
      {"Kamera M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"\xC2\xA0\xC2\xBF\xDF\xBF\xEF\xBF\xBD\xF4\x8F\xBF\xBF", ""},  // first and last of each length
      {"\xC2\x9B" "2J", "\\xC2\\x9B2J"},
      {"\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"\x9B" "2J", "\\x9B2J"},
      {"\xC0\x8A", "\\xC0\\x8A"},          // an overlong LF
      {"\xE0\x80\x9B", "\\xE0\\x80\\x9B"},  // an overlong CSI
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xE2\x82", "\\xE2\\x82"},          // cut short
      {"\xE2\x82" "a", "\\xE2\\x82a"},
      {"\xFF\xFE\xF8\x88\x80\x80\x80", "\\xFF\\xFE\\xF8\\x88\\x80\\x80\\x80"},
      {std::string("\r\n\t\0\x1B[0m\x7F", 9), "\\r\\n\\t\\x00\\x1B[0m\\x7F"},
  };
  for (const Case& c : cases) {
    // An empty expectation stands for text that must come through unchanged.
    const std::string& escaped = c.escaped.empty() ? c.bytes : c.escaped;
    EXPECT_EQ(EscapeForLog(c.bytes, 64), escaped) << escaped;
    EXPECT_EQ(EscapeControlBytes(c.bytes), escaped) << escaped;
  }
  // The path holds three backslashes; the log form has six, the console form still three.
  EXPECT_EQ(EscapeForLog("\\\\.\\COM9", 64), "\\\\\\\\.\\\\COM9");
  EXPECT_EQ(EscapeControlBytes("\\\\.\\COM9"), "\\\\.\\COM9");
  // The cut may split a character; its first bytes are escaped then.
  EXPECT_EQ(EscapeForLog("ab\xC3\xBC", 3), "ab\\xC3");
  EXPECT_EQ(EscapeForLog("ab\xC3\xBC", 4), "ab\xC3\xBC");
}

TEST(TextHelpers, LowerAndTrimTouchOnlyAsciiClasses) {
  // @ and [ are the ASCII neighbours of A and Z, so a range one too wide would change them; 0xC4
  // would become 0xE4 under Latin-1 rules.
  EXPECT_EQ(ToLower("AbC-Z@[\xC4\xE9"), "abc-z@[\xC4\xE9");
  struct Case {
    std::string text, trimmed;
  };
  for (const Case& c : std::vector<Case>{{" \t\n\v\f\rx y\r\n", "x y"},
                                        {"", ""},
                                        {"   ", ""},
                                        {"\xA0x\xA0", "\xA0x\xA0"},
                                        {"a", "a"}}) {
    EXPECT_EQ(TrimWhitespace(c.text), c.trimmed) << EscapeForLog(c.text, 64);
  }
}

TEST(TextHelpers, ContainsAndCaselessPrefix) {
  struct Case {
    std::string text, part;
    bool contains, startsIgnoringCase;
  };
  // The last row differs in the case of a Latin-1 letter alone, which must not fold.
  for (const Case& c : std::vector<Case>{{"image/JPEG", "image/", true, true},
                                        {"IMAGE/png", "image/", false, true},
                                        {"Image", "image/", false, false},
                                        {"x image/", "image/", true, false},
                                        {"", "", true, true},
                                        {"abc", "", true, true},
                                        {"\xC4" "bc", "\xE4" "b", false, false}}) {
    EXPECT_EQ(Contains(c.text, c.part), c.contains) << c.text << " / " << c.part;
    EXPECT_EQ(StartsWithIgnoreCase(c.text, c.part), c.startsIgnoringCase) << c.text << " / " << c.part;
  }
}

TEST(EndpointDefaults, PortsOfTheSchemesAndTheTcpRange) {
  EXPECT_EQ(DefaultPortForScheme(true), 443);
  EXPECT_EQ(DefaultPortForScheme(false), 80);
  for (int port : {80, 443}) EXPECT_TRUE(IsDefaultPort(port)) << port;
  for (int port : {0, 8080, 444}) EXPECT_FALSE(IsDefaultPort(port)) << port;
  for (int port : {1, 80, 65535}) EXPECT_TRUE(IsTcpPort(port)) << port;
  for (int port : {-1, 0, 65536}) EXPECT_FALSE(IsTcpPort(port)) << port;
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoint_defaults.h"
#include "core/text.h"
#include "core/text_escape.h"

namespace {

TEST(EscapeForLog, EscapesAndCuts) {
  struct Case {
    std::string bytes;
    size_t max;
    std::string expected;
  };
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

TEST(TextHelpers, LowerAndTrimTouchOnlyAsciiClasses) {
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

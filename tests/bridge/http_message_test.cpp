/*
 * Table-driven tests for turning requests into HTTP text and for reading answers back out of a
 * byte stream. ParseHttpResponse is checked first on single messages, then through a ByteBuffer
 * that is filled in pieces and drained from the front, where the reported length alone decides
 * where the next answer starts. The later tests cover the helpers that work on a header block or a
 * body: header lookup, the hint drawn from an answer, the match of that hint with a request path,
 * and quoted-text search in JSON. Output arguments start with marker values, so a result left over
 * or written by mistake shows up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/byte_buffer.h"
#include "bridge/serial_http_client.h"
#include "core/text_escape.h"

namespace {

using Response = SerialHttpClient::HttpResponse;
using Hint = SerialHttpClient::ResponseHint;

// Passes the size along with the pointer, so NUL bytes in the text count as data and nothing
// relies on a terminator.
ParseOutcome Parse(const std::string& text, Response& out, size_t& length) {
  return ParseHttpResponse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, length);
}

// An already used response. The parser must replace status, contentType, body, ok and error, or
// values from an earlier answer would leak into the next one; path is not part of an answer and
// has to survive.
Response Junk() {
  Response r;
  r.path = "/kept";
  r.contentType = "junk/type";
  r.status = 999;
  r.body = "junk";
  r.ok = true;
  r.error = "junk";
  return r;
}

TEST(BuildHttpRequest, WritesExactRequestText) {
  struct Case {
    std::string method, path, host, body, expected;
  };
  // The bodyless GET has no Content-Length line, while the other rows give the body size in bytes.
  // The PUT row needs the explicit size 76 (73 bytes of head and 3 of body), because a plain
  // literal would end at the NUL inside "a\0b". Its path also shows that the builder copies a
  // blank as it is; refusing one is the job of IsValidRequestPath.
  const std::vector<Case> cases = {
      {"GET", "/ctrl/get?k=iso", "127.0.0.1", "",
       "GET /ctrl/get?k=iso HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"},
      {"POST", "/x", "cam.local", "hello",
       "POST /x HTTP/1.1\r\nHost: cam.local\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"},
      {"PUT", "/a b", "h", std::string("a\0b", 3),
       std::string("PUT /a b HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\na\0b", 76)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildHttpRequest(c.method, c.path, c.host, c.body), c.expected) << c.path;
  }
  // Counted by hand as a check on the literal above: 30 bytes of request line, 17 of Host, 24 of
  // Connection and 2 for the blank line make 73.
  EXPECT_EQ(BuildHttpRequest("GET", "/ctrl/get?k=iso", "127.0.0.1", "").size(), 73u);
}

TEST(IsValidRequestPath, RefusesControlBytesBlanksAndDelete) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The accepted range starts at '!' and runs through '~', and bytes above 0x7F pass too, so UTF-8
  // paths are valid. An empty path is valid as well. The NUL row gives its size of 2; without it
  // the string would be just "/", which is a valid path.
  const std::vector<Case> cases = {
      {"", true},           {"/ctrl/get?k=iso", true}, {"!~", true},         {"/caf\xC3\xA9", true},
      {"/a b", false},      {"/a\r\nX: y", false},     {"/a\tb", false},     {"/\x7F", false},
      {std::string("/\0", 2), false}, {"/\x1F", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidRequestPath(c.path), c.valid) << EscapeForLog(c.path, 64);
}

TEST(ParseHttpResponse, ReadsStatusLikeStrtolWithin32Bits) {
  struct Case {
    std::string statusLine;
    int32_t status;
  };
  // The number is what stands between the first and the second blank of the status line. Two
  // blanks in a row therefore enclose nothing and give 0, while a tab is skipped as strtol does.
  // Values outside 32 bits become 0 and are not clamped: 2147483647 is kept, 2147483648 reads as
  // 0.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 200", 0},  // no blank before the reason phrase
      {"HTTP/1.1 200 ", 200},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.1 -404 Odd", -404},
      {"HTTP/1.1 +201 Created", 201},
      {"HTTP/1.1 \t204 No Content", 204},
      {"HTTP/1.1 204abc X", 204},
      {"HTTP/1.1 2147483647 X", 2147483647},
      {"HTTP/1.1 2147483648 X", 0},
      {"HTTP/1.1 -2147483648 X", INT32_MIN},
      {"HTTP/1.1 -2147483649 X", 0},
      {"HTTP/1.1 99999999999999999999999999 X", 0},
      {"HTTP/1.1 abc X", 0},
      {"HTTP/1.1 - X", 0},
      {"HTTP/1.1  200 OK", 0},
      {"HTTP/1.1 ", 0},
      {"HTTP/1.1", 0},
      {"", 0},
  };
  for (const char* eol : {"\r\n", "\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.statusLine + (eol[0] == '\r' ? " (CR LF)" : " (LF)"));
      // The extra header line does two jobs. Its blank must not be taken for the missing one after
      // "HTTP/1.1 200", so the search has to stop at the line end. It also keeps an empty status
      // line from forming a header end too early: three bare line ends would finish after the
      // second, and length would fall short of the text.
      const std::string text = c.statusLine + eol + "X-A: b" + eol + eol;
      Response r = Junk();
      size_t length = 0;
      // A status that can't be read does not hold up the stream: the answer is still Complete,
      // with status 0, ok false and the error "HTTP 0".
      ASSERT_EQ(Parse(text, r, length), ParseOutcome::Complete);
      EXPECT_EQ(length, text.size());
      EXPECT_EQ(r.status, c.status);
      const bool ok = c.status >= 200 && c.status <= 299;
      EXPECT_EQ(r.ok, ok);
      EXPECT_EQ(r.error, ok ? "" : "HTTP " + std::to_string(c.status));
      EXPECT_EQ(r.path, "/kept");
      EXPECT_EQ(r.contentType, "");
      EXPECT_EQ(r.body, "");
    }
  }
}

// The parser sees message and rest joined and must report the size of message alone. contentType
// and body are compared only for Complete, so rows with another outcome leave them empty.
struct MessageCase {
  const char* name;
  std::string message;  // the answer itself
  std::string rest;     // bytes after it, left for the next answer
  ParseOutcome outcome;
  std::string contentType;
  std::string body;
};

TEST(ParseHttpResponse, FindsMessageEndHeadersAndBody) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Serves both as input and as the expected body, since chunked data is handed on undecoded: all
  // 15 bytes, with the size lines and the closing zero chunk.
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  const ParseOutcome kDone = ParseOutcome::Complete;
  const ParseOutcome kMore = ParseOutcome::Incomplete;
  const ParseOutcome kTooLarge = ParseOutcome::TooLarge;
  // Blanks after a header name are skipped across line ends, which is why an empty Content-Type
  // yields the next line, "x-other: v". A length up to 4294967295 just waits for its bytes, while
  // one more is TooLarge at once, even beside a chunked header. When both headers are usable,
  // Content-Length sets the body; with neither, the answer ends at the blank line and what follows
  // belongs to the next one.
  const std::vector<MessageCase> cases = {
      {"content type cut at ; and lower-cased", ok + "Content-Type: Image/JPEG; charset=utf-8\r\n\r\n", "", kDone,
       "image/jpeg", ""},
      {"content type trimmed", ok + "content-type:   application/json  \r\n\r\n", "", kDone, "application/json", ""},
      {"content type of only parameters", ok + "Content-Type: ;charset=x\r\n\r\n", "", kDone, "", ""},
      {"empty header value takes the next line", ok + "Content-Type:\r\nX-Other: v\r\n\r\n", "", kDone,
       "x-other: v", ""},
      {"header name in any case", ok + "CONTENT-LENGTH: 5\r\ncOnTeNt-TyPe: Text/Plain\r\n\r\nhello", "HTTP/1.1",
       kDone, "text/plain", "hello"},
      {"content length 0", ok + "Content-Length: 0\r\n\r\n", "rest", kDone, "", ""},
      {"content length with leading zeros", ok + "Content-Length: 000000000000000000002\r\n\r\nhi", "", kDone, "",
       "hi"},
      {"content length that is no number means no body", ok + "Content-Length: abc\r\n\r\n", "xyz", kDone, "",
       ""},
      {"content length matched inside another name", ok + "X-Content-Length: 2\r\n\r\nhi", "", kDone, "", "hi"},
      {"body not complete", ok + "Content-Length: 10\r\n\r\n1234", "", kMore, "", ""},
      {"body complete", ok + "Content-Length: 10\r\n\r\n1234567890", "", kDone, "", "1234567890"},
      {"largest content length waits", ok + "Content-Length: 4294967295\r\n\r\nab", "", kMore, "", ""},
      {"content length above 32 bits", ok + "Content-Length: 4294967296\r\n\r\nab", "", kTooLarge, "", ""},
      {"content length of 30 digits", ok + "Content-Length: " + std::string(30, '9') + "\r\n\r\n", "", kTooLarge,
       "", ""},
      {"content length too large even when chunked",
       ok + "Transfer-Encoding: chunked\r\nContent-Length: 99999999999\r\n\r\n" + chunkedBody, "", kTooLarge, "",
       ""},
      {"LF-only header", "HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: 2\n\nhi", "X", kDone,
       "text/html", "hi"},
      {"CR LF CR LF anywhere wins over an earlier LF LF", "HTTP/1.1 200 OK\n\nnext\r\n\r\n", "", kDone, "", ""},
      {"chunked keeps chunk lines and zero chunk", ok + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody,
       "HTTP/1.1 204 X\r\n\r\n", kDone, "", chunkedBody},
      {"chunked with LF-only marker", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", "Z", kDone,
       "", "5\nhello\n0\n\n"},
      {"chunked without its zero chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "", kMore, "",
       ""},
      {"content length wins over chunked", ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "0",
       kDone, "", "abc"},
      {"no body: trailing bytes stay for the next answer", ok + "\r\n", "HTTP/1.1 404 Not Found\r\n\r\n", kDone,
       "", ""},
      {"no header end yet", ok + "Content-Length: 1\r\n\r", "", kMore, "", ""},
      {"empty buffer", "", "", kMore, "", ""},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Junk();
    // A marker that matches no message size, so a Complete result that leaves length unset fails
    // the check.
    size_t length = 12345;
    ASSERT_EQ(Parse(c.message + c.rest, r, length), c.outcome);
    if (c.outcome != ParseOutcome::Complete) continue;
    EXPECT_EQ(length, c.message.size());
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.path, "/kept");
  }
}

// Reporting Complete too early would make the receiver consume part of an answer and read its
// remainder as the start of the next. The loop stops one byte short of the full text and includes
// the empty prefix.
TEST(ParseHttpResponse, EveryPrefixOfAnAnswerIsIncomplete) {
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc",
  };
  for (const std::string& answer : answers) {
    for (size_t n = 0; n < answer.size(); ++n) {
      Response r;
      size_t length = 0;
      EXPECT_EQ(Parse(answer.substr(0, n), r, length), ParseOutcome::Incomplete) << answer << " @" << n;
    }
  }
}

struct Expected {
  int32_t status;
  std::string contentType;
  std::string body;
};

// Feeds the pieces into a buffer and takes every complete answer from its front.
std::vector<Expected> ParseStream(const std::vector<std::string>& pieces) {
  // Lives across all pieces, so an answer begun in one piece can be finished by a later one.
  ByteBuffer buffer;
  std::vector<Expected> got;
  for (const std::string& piece : pieces) {
    buffer.Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    // Reused for every answer completed by this piece. In the CR LF stream the 404 without a
    // content type can follow the JSON answer in the same pass, so the parser has to clear the old
    // type and body.
    Response r;
    size_t length = 0;
    // A loop, because one piece may complete several answers; with an unsplit stream, a single
    // Append delivers them all. The buffer's pointer and size are read anew on each pass, since
    // Consume changes them.
    while (ParseHttpResponse(buffer.data(), buffer.size(), r, length) == ParseOutcome::Complete) {
      got.push_back({r.status, r.contentType, r.body});
      buffer.Consume(length);
    }
  }
  // The streams consist of whole answers, so leftover bytes mean a wrong length or an answer that
  // was never recognised.
  EXPECT_TRUE(buffer.empty());
  return got;
}

// This and the stream operator below are found by ASSERT_EQ through argument-dependent lookup,
// when it compares the vectors and when it prints a mismatch. They must stay in the namespace of
// Expected.
bool operator==(const Expected& a, const Expected& b) {
  return a.status == b.status && a.contentType == b.contentType && a.body == b.body;
}
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << e.status << " " << e.contentType << " [" << EscapeForLog(e.body, 64) << "]";
}

TEST(ParseHttpResponse, EverySplitOfAStreamGivesTheSameAnswers) {
  struct Stream {
    const char* name;
    std::string text;
    std::vector<Expected> answers;
  };
  // Each stream keeps to one kind of line end. A CR LF CR LF wins over an earlier LF LF, so in a
  // mixed stream the result would depend on how many bytes had arrived, and the splits could not
  // agree.
  const std::vector<Stream> streams = {
      {"CR LF",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"k\":\"iso\"}"
       "HTTP/1.1 404 Not Found\r\n\r\n"
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {{200, "application/json", "{\"k\":\"iso\"}"}, {404, "", ""}, {200, "", "2\r\nab\r\n0\r\n\r\n"}}},
      {"LF only",
       "HTTP/1.1 201 Created\nContent-Length: 3\n\nabcHTTP/1.1 200 OK\nContent-Type: image/png\n\n",
       {{201, "", "abc"}, {200, "image/png", ""}}},
  };
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    // Tries every pair of cuts with a <= b, including those that leave pieces empty. The number
    // grows with the square of the length: the LF stream of 84 bytes already gives 85 * 86 / 2 =
    // 3655 splits, so keep the texts short.
    for (size_t a = 0; a <= s.text.size(); ++a) {
      for (size_t b = a; b <= s.text.size(); ++b) {
        const std::vector<std::string> pieces = {s.text.substr(0, a), s.text.substr(a, b - a), s.text.substr(b)};
        ASSERT_EQ(ParseStream(pieces), s.answers) << "split at " << a << " and " << b;
      }
    }
  }
}

TEST(ParseContentLength, ReadsUnsigned32BitDigitRun) {
  struct Case {
    std::string block;
    bool found;
    uint64_t length;
    bool tooLarge;
  };
  // Not found and too large are separate results: 4294967296 returns false with tooLarge set,
  // while "abc" or "-1" returns false with it cleared. Digits are read up to the first other
  // character, so "12abc" is 12, and the blanks before them may include a line end.
  const std::vector<Case> cases = {
      {"content-length: 10", true, 10, false},
      {"content-length:10\r\nx: y", true, 10, false},
      {"content-length:\r\n 7", true, 7, false},
      {"content-length: 12abc", true, 12, false},
      {"content-length: 4294967295", true, 4294967295u, false},
      {"content-length: 4294967296", false, 0, true},
      {"content-length: " + std::string(30, '1'), false, 0, true},
      {"content-length: abc", false, 0, false},
      {"content-length: -1", false, 0, false},
      {"content-length:   ", false, 0, false},
      {"content-length:", false, 0, false},
      {"Content-Length: 5", false, 0, false},  // the block must be lower-cased already
      {"", false, 0, false},
  };
  for (const Case& c : cases) {
    uint64_t length = 0;
    // Starts as the opposite of the expected value, so the function must write the flag in every
    // row, also when it is false.
    bool tooLarge = !c.tooLarge;
    EXPECT_EQ(ParseContentLength(c.block, length, &tooLarge), c.found) << c.block;
    EXPECT_EQ(tooLarge, c.tooLarge) << c.block;
    if (c.found) {
      EXPECT_EQ(length, c.length) << c.block;
    }
    // The flag is optional; leaving it out must not change whether a length is found.
    EXPECT_EQ(ParseContentLength(c.block, length), c.found) << "without tooLarge: " << c.block;
  }
}

TEST(FindHeaderValue, TrimsAndTakesTheNextLineForAnEmptyValue) {
  struct Case {
    std::string block;
    std::string name;
    bool found;
    std::string value;
  };
  // The name is passed in lower case with its colon. The value begins at the first non-blank
  // character after it, even on a later line, and ends with that line, trimmed at the end but with
  // inner blanks kept. If only blanks follow, the result is false and the output stays as it was.
  const std::vector<Case> cases = {
      {"http/1.1 200 ok\r\ncontent-type: text/html\r\nx: y", "content-type:", true, "text/html"},
      {"x-a:  v w \t\r\nx-b: 1", "x-a:", true, "v w"},
      {"x-a:\r\nx-b: 1", "x-a:", true, "x-b: 1"},
      {"x-a: last", "x-a:", true, "last"},
      {"x-a:   \r\n  ", "x-a:", false, "unchanged"},
      {"x-a:", "x-a:", false, "unchanged"},
      {"x-b: 1", "x-a:", false, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    EXPECT_EQ(FindHeaderValue(c.block, c.name, value), c.found) << c.block;
    EXPECT_EQ(value, c.value) << c.block;
  }
}

TEST(ClassifyResponseHint, FirstMatchingRuleWins) {
  struct Case {
    std::string contentType;
    std::string body;
    Hint hint;
    std::string key;
  };
  // Order matters where several rules apply: an image type beats a body with a key, and the pan
  // and tilt pair, which needs both names, beats "key" as well. An empty "key" falls back to "k".
  // A "key" without a quoted value, as in {"key":5}, still gives CtrlGetByKey, but with an empty
  // key. Keys come back in lower case.
  const std::vector<Case> cases = {
      {"image/jpeg", "", Hint::Image, ""},
      {"IMAGE/PNG", "{\"key\":\"iso\"}", Hint::Image, ""},
      {"", "{\"pan_pos\":1,\"tilt_pos\":2}", Hint::PtQuery, ""},
      {"", "{\"PAN_POS\":1,\"Tilt_Pos\":2,\"key\":\"x\"}", Hint::PtQuery, ""},
      {"", "{\"pan_pos\":1}", Hint::None, ""},
      {"", "{\"unit\":1,\"speed\":2,\"name\":\"p\"}", Hint::PresetGetInfo, ""},
      {"", "{\"code\":0,\"key\":\"ISO\",\"value\":\"100\"}", Hint::CtrlGetByKey, "iso"},
      {"", "{\"k\":\"WB\"}", Hint::CtrlGetByKey, "wb"},
      {"", "{\"key\":\"\",\"k\":\"wb\"}", Hint::CtrlGetByKey, "wb"},
      {"", "{\"key\":5}", Hint::CtrlGetByKey, ""},
      {"text/plain", "hello", Hint::None, ""},
      {"application/json", "{\"code\":0}", Hint::None, ""},
      {"", "", Hint::None, ""},
  };
  for (const Case& c : cases) {
    Response r;
    r.contentType = c.contentType;
    r.body = c.body;
    // Must be overwritten in every row, or a key from an earlier answer could be matched against
    // the wrong request.
    std::string key = "stale";
    EXPECT_EQ(ClassifyResponseHint(r, key), c.hint) << c.contentType << " " << c.body;
    EXPECT_EQ(key, c.key) << c.body;
  }
}

TEST(ResponseHintName, NamesEveryHint) {
  EXPECT_STREQ(ResponseHintName(Hint::None), "none");
  EXPECT_STREQ(ResponseHintName(Hint::Image), "image");
  EXPECT_STREQ(ResponseHintName(Hint::PtQuery), "pt_query");
  EXPECT_STREQ(ResponseHintName(Hint::CtrlGetByKey), "ctrl_get_by_key");
  EXPECT_STREQ(ResponseHintName(Hint::PresetGetInfo), "preset_get_info");
  // A value outside the enumerators gets the name of None.
  EXPECT_STREQ(ResponseHintName(static_cast<Hint>(42)), "none");
}

TEST(PathFitsHint, SubstringRulesPerHint) {
  struct Case {
    Hint hint;
    std::string path;
    std::string key;
    bool fits;
  };
  // These are loose, case-blind substring matches: key "iso" also fits "k=iso_auto", and
  // "/ctrl/getbatch" counts as a "/ctrl/get" path. An empty key fits any such get path, which is
  // what an answer like {"key":5} ends up with. Hint::None fits no request here, so an
  // unclassified answer gains nothing from this check.
  const std::vector<Case> cases = {
      {Hint::Image, "/app_data/thm_001.jpg", "", true},
      {Hint::Image, "/app_data/x?act=thm", "", true},
      {Hint::Image, "/APP_DATA/THM_1.JPG", "", true},
      {Hint::Image, "/app_data/photo.jpg", "", false},
      {Hint::Image, "/ctrl/get?k=iso", "", false},
      {Hint::Image, "", "", false},
      {Hint::PtQuery, "/ctrl/pt?action=query&detail=y", "", true},
      {Hint::PtQuery, "/ctrl/pt?action=query", "", false},
      {Hint::CtrlGetByKey, "/ctrl/get?k=iso", "iso", true},
      {Hint::CtrlGetByKey, "/ctrl/get?k=iso_auto", "iso", true},
      {Hint::CtrlGetByKey, "/ctrl/get?key=iso", "iso", true},
      {Hint::CtrlGetByKey, "/ctrl/get?k=ISO", "iso", true},
      {Hint::CtrlGetByKey, "/ctrl/get?k=wb", "iso", false},
      {Hint::CtrlGetByKey, "/ctrl/set?k=iso", "iso", false},
      {Hint::CtrlGetByKey, "/ctrl/get?k=wb", "", true},
      {Hint::CtrlGetByKey, "/ctrl/getbatch?catalog=security", "", true},
      {Hint::PresetGetInfo, "/ctrl/preset?action=get_info&index=3", "", true},
      {Hint::PresetGetInfo, "/ctrl/preset?action=set&index=3", "", false},
      {Hint::None, "/ctrl/get?k=iso", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathFitsHint(c.path, c.hint, c.key), c.fits)
        << ResponseHintName(c.hint) << " " << c.path << " key=" << c.key;
  }
}

TEST(ExtractJsonStringValue, PlainTextSearchForAQuotedValue) {
  struct Case {
    std::string body;
    std::string keyName;
    bool found;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"{\"key\":\"ISO\"}", "key", true, "ISO"},
      {"{\"KEY\" : \"wb\"}", "Key", true, "wb"},
      {"{\"key\": 5, \"x\":\"y\"}", "key", true, "x"},
      {"{\"key\":\"a\\\"b\"}", "key", true, "a\\"},
      {"{\"\":\"v\"}", "", true, "v"},
      {"{\"a\":\"b\"}", "", false, "kept"},
      {"{\"key\":\"\"}", "key", false, "kept"},
      {"{\"key\":\"open", "key", false, "kept"},
      {"{\"key\" 1}", "key", false, "kept"},
      {"\"key\"", "key", false, "kept"},
      {"{\"k\":\"x\"}", "key", false, "kept"},
  };
  for (const Case& c : cases) {
    std::string value = "kept";
    EXPECT_EQ(ExtractJsonStringValue(c.body, c.keyName, value), c.found) << c.body;
    EXPECT_EQ(value, c.value) << c.body;
  }
}

TEST(ParseHttpsOnSetting, FindsTheHttpsOnEntryAndItsValue) {
  struct Case {
    const char* name;
    std::string body;
    bool found;
    bool httpsOn;  // when found
  };
  // The search goes on past the end of an entry, so an https_on without a value takes the one from
  // a later entry. Only "on" and "off", in any case, are answers. For "value":1,"x":"on" the next
  // quoted text is "x", so nothing is found. The first https_on settles the result: after "maybe",
  // a later "on" is not considered.
  const std::vector<Case> cases = {
      {"on", "{\"key\":\"https_on\",\"value\":\"on\"}", true, true},
      {"off in capitals", "{\"KEY\":\"HTTPS_ON\",\"VALUE\":\"Off\"}", true, false},
      {"auto is no answer", "{\"key\":\"https_on\",\"value\":\"auto\"}", false, false},
      {"empty value", "{\"key\":\"https_on\",\"value\":\"\"}", false, false},
      {"other keys first",
       "[{\"key\":\"rtsp\",\"value\":\"on\"},{\"key\":\"ntp\",\"value\":\"x\"},{\"key\":\"https_on\",\"value\":\"off\"}]",
       true, false},
      {"value of a later entry", "[{\"key\":\"https_on\"},{\"key\":\"x\",\"value\":\"on\"}]", true, true},
      {"unquoted value takes the next quoted text", "{\"key\":\"https_on\",\"value\":[\"on\"]}", true, true},
      {"unquoted value then a name", "{\"key\":\"https_on\",\"value\":1,\"x\":\"on\"}", false, false},
      {"first https_on decides", "[{\"key\":\"https_on\",\"value\":\"maybe\"},{\"key\":\"https_on\",\"value\":\"on\"}]",
       false, false},
      {"no key", "{\"value\":\"on\"}", false, false},
      {"no https_on", "{\"key\":\"rtsp\",\"value\":\"on\"}", false, false},
      {"key without colon", "{\"key\"", false, false},
      {"name not closed", "{\"key\":\"https_on", false, false},
      {"no value", "{\"key\":\"https_on\"}", false, false},
      {"value without colon", "{\"key\":\"https_on\",\"value\"", false, false},
      {"value not closed", "{\"key\":\"https_on\",\"value\":\"on", false, false},
      {"empty body", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both starting values are needed to show that a failed search leaves the output alone.
    // Starting from false only, a stray write of false would go unnoticed.
    for (bool initial : {false, true}) {
      bool httpsOn = initial;
      EXPECT_EQ(ParseHttpsOnSetting(c.body, httpsOn), c.found);
      EXPECT_EQ(httpsOn, c.found ? c.httpsOn : initial);
    }
  }
}

}  // namespace

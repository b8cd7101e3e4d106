#pragma once
// The HTTP/1.1 exchange with the camera as plain functions: the request
// writer, the answer parser and the tests that pair an answer with its path.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/camera_link_types.h"

enum class ParseOutcome { Incomplete, Complete, TooLarge };
// What ParseHttpResponse learnt of a buffer that has so far only grown at its
// end: for each byte sequence it looks for, no occurrence starts before the
// position kept here, so the next call resumes there (an occurrence that
// straddles the old end is still found). The results are those of a search
// from the start. Give a fresh one whenever bytes leave the front.
struct ResponseScan {
  size_t crlfHeaderEnd = 0;  // CR LF CR LF
  size_t lfHeaderEnd = 0;    // LF LF
  // The chunked end markers (CR LF "0" CR LF CR LF, else LF "0" LF LF) are
  // searched together by their "0": the next "0" to look at.
  size_t chunkZeroFrom = 0;
  // Incomplete with a CR LF CR LF header end and a Content-Length: the size
  // the buffer must reach before parsing can give anything else; 0 otherwise.
  size_t completeAt = 0;
};
// Parses one answer from the front of data. Complete: out is filled (its path
// untouched) and messageLength is the answer's length. Incomplete: more bytes
// are needed. TooLarge: a Content-Length above 4294967295; the bytes can never
// form an answer. scan (optional) carries the searches over to the next call
// on the same, grown buffer, so that an answer arriving in many reads is
// searched once in all.
ParseOutcome ParseHttpResponse(const uint8_t* data, size_t size, CameraHttpResponse& out,
                               size_t& messageLength, ResponseScan* scan = nullptr);
std::string BuildHttpRequest(const std::string& method, const std::string& path,
                             const std::string& host, const std::string& body);
// False for a path that would change the request line: a byte below 0x21 or 0x7F.
// Callers that queue a path for the camera test it up front with this rule.
bool IsValidRequestPath(const std::string& path);
AnswerHint ClassifyResponseHint(const CameraHttpResponse& response, std::string& key);
const char* ResponseHintName(AnswerHint hint);
bool PathFitsHint(const std::string& path, AnswerHint hint, const std::string& key);
bool ExtractJsonStringValue(const std::string& body, const std::string& keyName, std::string& value);
// Fails (false) also for a digit run above 4294967295; tooLarge then tells it apart.
bool ParseContentLength(const std::string& lowerHeaderBlock, uint64_t& length, bool* tooLarge = nullptr);
bool FindHeaderValue(const std::string& lowerHeaderBlock, const std::string& nameWithColon,
                     std::string& value);
// True when the body carries the "https_on" setting with "on" or "off".
bool ParseHttpsOnSetting(const std::string& body, bool& httpsOn);

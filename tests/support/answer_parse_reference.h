#pragma once
// The answers that the camera link's parser gives when the buffer is parsed
// from its start after every piece of the stream, with no search carried
// over: the reference that the answer path's resumed searches must match.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/http_message.h"
#include "bridge/response_assembler.h"

namespace answer_reference {

// Stops, with dropped set, where the answer path drops its buffer (a
// Content-Length beyond 32 bits, or more than it may hold).
inline std::vector<CameraHttpResponse> ParsedFromTheStart(const std::vector<std::string>& pieces,
                                                          bool* dropped = nullptr) {
  std::vector<CameraHttpResponse> answers;
  std::string buffer;
  for (const std::string& piece : pieces) {
    if (buffer.size() + piece.size() > ResponseAssembler::kMaxPlaintextBytes) {
      if (dropped != nullptr) *dropped = true;
      return answers;
    }
    buffer += piece;
    for (;;) {
      CameraHttpResponse answer;
      size_t length = 0;
      const ParseOutcome outcome =
          ParseHttpResponse(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), answer, length);
      if (outcome == ParseOutcome::TooLarge) {
        if (dropped != nullptr) *dropped = true;
        return answers;
      }
      if (outcome != ParseOutcome::Complete) break;
      answers.push_back(std::move(answer));
      buffer.erase(0, length);
    }
  }
  return answers;
}

}  // namespace answer_reference

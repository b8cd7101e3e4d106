#pragma once
// Shared by the fuzz targets: the entry that libFuzzer and the replay driver
// call, quiet logging, and checks that end the run on a broken promise.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A broken promise of the code under test: print it and abort, so that
// libFuzzer keeps the input and the replay test fails.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Sends the diagnostic log to the null device: the targets write millions of
// lines. Call once before the first input.
void QuietDiagLog();

// Reads the input from the front: single bytes, a length-prefixed text, the rest.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::string Text() {  // one length byte, then that many bytes (fewer at the end)
    size_t length = Byte();
    if (length > size_ - offset_) length = size_ - offset_;
    std::string text(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return text;
  }
  std::string Rest() {
    std::string text(reinterpret_cast<const char*>(data_ + offset_), size_ - offset_);
    offset_ = size_;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// Hands `bytes` to `take` in pieces: all at once when chunk is 0, else in
// pieces of 1 to chunk bytes whose sizes follow from seed. Stops early when
// take returns false.
template <typename Take>
void FeedInPieces(const std::string& bytes, unsigned chunk, uint32_t seed, Take&& take) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t offset = 0;
  while (offset < bytes.size()) {
    size_t length = bytes.size() - offset;
    if (chunk != 0) {
      seed = seed * 1103515245u + 12345u;
      const size_t pick = 1 + (seed >> 16) % chunk;
      if (pick < length) length = pick;
    }
    if (!take(data + offset, length)) return;
    offset += length;
  }
}

// True when text is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace fuzz

#pragma once
// Byte queue that is appended at the back and consumed from the front in time
// linear in the bytes that pass through: consumed bytes are only skipped, and
// the storage is compacted once the skipped part outweighs the live part.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class ByteBuffer {
 public:
  const uint8_t* data() const { return bytes_.data() + head_; }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }

  void Append(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (head_ != 0 && head_ >= bytes_.size() - head_) Compact();
    bytes_.insert(bytes_.end(), data, data + size);
  }
  // Drops the first n bytes (all when n >= size()).
  void Consume(size_t n) {
    if (n >= size()) {
      Clear();
      return;
    }
    head_ += n;
  }
  // Moves up to capacity bytes from the front into out; returns the count.
  size_t Take(uint8_t* out, size_t capacity) {
    size_t n = capacity < size() ? capacity : size();
    if (n != 0) std::memcpy(out, data(), n);
    Consume(n);
    return n;
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  void Compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

/*
 * Silences the diagnostic log and checks UTF-8 by decoding each sequence by hand, so malformed
 * text can be told apart.
 */
#include "tests/fuzz/fuzz_support.h"

#include "core/diag_log.h"

namespace fuzz {

void QuietDiagLog() { DiagLog::Init(true, VANTREL_NULL_DEVICE); }

bool IsValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // C0 and C1 are refused as leads since they could only begin overlong ASCII, so two-byte
      // forms need no minimum check below.
      length = 2;
      point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return false;
    }
    // Keeps the loop below from reading past the end when the text stops mid-sequence.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (bytes[i + k] & 0x3Fu);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000)) return false;
    // F4 90 80 80 passes the lead test but decodes to 0x110000.
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace fuzz

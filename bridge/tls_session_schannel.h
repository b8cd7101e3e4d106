#pragma once
// Windows-only helpers of the Schannel session; included by Windows code only.

#include <string>

namespace serialbridge {

// UTF-8 to UTF-16 for the TLS target name. Text that the system cannot
// convert is widened byte by byte (Latin-1).
std::wstring Utf8ToWide(const std::string& text);

}  // namespace serialbridge

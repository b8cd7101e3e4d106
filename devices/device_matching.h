#pragma once
// Text rules of discovery and camera-to-port matching. Pure functions, any thread.

#include <string>

#include "devices/device_enumeration.h"

// Marks at the head of the matching's outcome lines (UTF-8).
inline constexpr const char* kResultMark = "\xE2\x9C\x93";    // U+2713 check mark
inline constexpr const char* kFallbackMark = "\xE2\x9A\xA0";  // U+26A0 warning sign

// Whether `part` occurs in `text`, ASCII letters compared without case; an
// empty part is always found.
bool ContainsIgnoreCase(const std::string& text, const std::string& part);

// Strict order of a discovery's port list: USB ports ("USB" in deviceName,
// exact case) before the others, then portName in byte order (COM10 < COM3 < COM30).
bool ComparePortsUsbFirst(const SerialPortInfo& a, const SerialPortInfo& b);

// "vid_xxxx&pid_yyyy" from a device path (any letter case; the four
// characters after each are taken as they are), or empty when the path holds
// no "vid_" or "pid_", holds "pid_" before "vid_", or ends within four
// characters after either.
std::string ExtractVidPid(const std::string& devicePath);

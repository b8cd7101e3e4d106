#pragma once
// The bridge's event line in the diagnostic log: tag "SerialBridge",
// " evt=" and the event name, then one blank and the fields when there are any.

#include <cstddef>
#include <string>

void LogBridgeEvent(const std::string& event, const std::string& fields);
// The fields of a buffer dropped for its bound:
// " bytes=<size> max_bytes=<limit> action=clear_and_reconnect".
std::string OverflowFields(size_t bytes, size_t maxBytes);

/*
 * Formats bridge events as text for the diagnostic log: the line is built in one string and passed
 * to DiagLog::Write, and no state is kept between calls.
 */
#include "bridge/bridge_event_log.h"

#include "core/diag_log.h"

void LogBridgeEvent(const std::string& event, const std::string& fields) {
  std::string message;
  message.reserve(6 + event.size() + 1 + fields.size());
  message.append(" evt=").append(event);
  if (!fields.empty()) message.append(" ").append(fields);
  DiagLog::Write("SerialBridge", message);
}

std::string OverflowFields(size_t bytes, size_t maxBytes) {
  return " bytes=" + std::to_string(bytes) + " max_bytes=" + std::to_string(maxBytes) +
         " action=clear_and_reconnect";
}

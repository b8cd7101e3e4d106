#include "api/web_socket_hub.h"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "api/json_text.h"
#include "bridge/response_assembler.h"
#include "core/text.h"

// The largest answer the bridge passes, as an image event, and smaller events
// behind it fit a client's send queue, so a reading client takes two back to
// back.
static_assert(web::kWsSendQueueBytes >= (ResponseAssembler::kMaxPlaintextBytes + 2) / 3 * 4 + (8u << 20),
              "the WebSocket send queue must hold the largest image event");

web::WebSocketHandlers WebSocketHub::Handlers() {
  web::WebSocketHandlers handlers;
  // The handlers capture this hub by pointer, so it has to outlive their last call.
  handlers.onOpen = [this](const web::WebSocketPtr& connection) { OnWsOpen(connection); };
  handlers.onClose = [this](const web::WebSocketPtr& connection, const std::string& reason,
                            uint16_t code) { OnWsClose(connection, reason, code); };
  handlers.onMessage = [this](const web::WebSocketPtr& connection, const std::string& data,
                              bool isBinary) { OnWsMessage(connection, data, isBinary); };
  return handlers;
}

void WebSocketHub::OnWsOpen(const web::WebSocketPtr& connection) {
  // A null entry in the set would be dereferenced by the next broadcast.
  if (!connection) return;
  // Inserted and greeted in one step, so that no broadcast reaches the new
  // client before its connected event.
  std::lock_guard<std::mutex> lock(wsMutex_);
  wsClients_.insert(connection);
  connection->SendText(kConnectedEvent);
}

void WebSocketHub::OnWsClose(const web::WebSocketPtr& connection, const std::string& /*reason*/,
                             uint16_t /*code*/) {
  std::lock_guard<std::mutex> lock(wsMutex_);
  wsClients_.erase(connection);
}

void WebSocketHub::OnWsMessage(const web::WebSocketPtr& connection, const std::string& data,
                               bool isBinary) {
  if (!connection) return;
  // The comparison is exact: "Ping" or "ping" with a line break is relayed like any other frame.
  if (data == "ping") {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    connection->SendText(PongEvent(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    return;
  }
  // One read-only copy serves all recipients, and the shared pointer keeps it alive for sends that
  // are still queued after this call.
  const auto payload = std::make_shared<const std::string>(data);
  std::lock_guard<std::mutex> lock(wsMutex_);
  for (const auto& client : wsClients_) {
    if (client != connection) client->SendShared(payload, isBinary);
  }
}

void WebSocketHub::Broadcast(std::string text) {
  const auto payload = std::make_shared<const std::string>(std::move(text));
  std::lock_guard<std::mutex> lock(wsMutex_);
  for (const auto& client : wsClients_) client->SendShared(payload, false);
}

void WebSocketHub::PublishSerialResponse(const CameraControl::SerialResponse& response) {
  // Runs on the bridge's reader thread: an event that cannot be built (out
  // of memory) is dropped rather than let the exception end that thread.
  try {
    Broadcast(SerialResponseEvent(response));
  } catch (...) {
  }
}

void WebSocketHub::CloseAllClients(uint16_t code, const std::string& reason) {
  std::lock_guard<std::mutex> lock(wsMutex_);
  // Close must not call OnWsClose on this same thread, because wsMutex_ is held and is not
  // recursive.
  for (const auto& client : wsClients_) client->Close(code, reason);
  wsClients_.clear();
}

size_t WebSocketHub::ClientCount() const {
  std::lock_guard<std::mutex> lock(wsMutex_);
  return wsClients_.size();
}

std::string WebSocketHub::SerialResponseEvent(const CameraControl::SerialResponse& response) {
  nlohmann::json event = {
      {"type", "serial_raw_response"}, {"code", response.code},
      {"path", response.path},         {"content_type", response.contentType},
      {"ok", response.ok},             {"error", response.error},
  };
  if (StartsWithIgnoreCase(response.contentType, "image/")) {
    event["body_b64"] = Base64Encode(response.body);
    event["body_encoding"] = "base64";
    event["body_bytes"] = response.body.size();
  } else {
    event["body"] = response.body;
  }
  // The camera's bytes need not be UTF-8; the event still goes out.
  return JsonText(event);
}

std::string WebSocketHub::PongEvent(int64_t secondsSinceEpoch) {
  // The timestamp is a string, not a number: 5 gives {"timestamp":"5","type":"pong"}.
  return nlohmann::json{{"timestamp", std::to_string(secondsSinceEpoch)}, {"type", "pong"}}.dump();
}

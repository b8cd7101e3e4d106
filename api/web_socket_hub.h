#pragma once
// The push channel to the panel: the clients of "/ws", the connected greeting,
// the application-level ping, the relay of client frames to the other
// clients, and the broadcast of every event of the service (camera answers,
// device and API events) to all clients.
//
// Threads: OnWsOpen, OnWsClose and OnWsMessage run on the web server's handler
// thread. Broadcast runs on the handler thread (API events), the bridge's
// reader thread (camera answers, through PublishSerialResponse; for an https
// camera with the bridge's TLS lock held) and the hot-plug refresh threads
// (device-list events). CloseAllClients runs on the shutdown thread.
//
// Lock: wsMutex_ guards wsClients_. It comes after the bridge's TLS lock;
// while it is held only the web layer's own send-queue locks are taken (each
// send is handed over, queued and never waited for), so a slow or vanished
// client never holds up the others.
// The whole order across the layers: README.md, "Lock order".

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "camera/camera_control.h"
#include "web/web_app.h"

class WebSocketHub {
 public:
  static constexpr const char* kConnectedEvent =
      R"({"message":"WebSocket connected successfully","type":"connected"})";

  WebSocketHub() = default;
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // The "/ws" handlers, bound to this hub.
  web::WebSocketHandlers Handlers();

  // Adds the client and sends it the connected event, the first frame the
  // hub sends it.
  void OnWsOpen(const web::WebSocketPtr& connection);
  // Removes the client; nothing happens for one that is not in the set.
  void OnWsClose(const web::WebSocketPtr& connection, const std::string& reason, uint16_t code);
  // Exactly "ping" (text or binary) is answered with the pong to the sender
  // alone; every other frame goes to every other client as the same frame type.
  void OnWsMessage(const web::WebSocketPtr& connection, const std::string& data, bool isBinary);

  // Sends the text as one text frame to every client (one shared buffer,
  // which takes the text over: an image event is not copied again).
  void Broadcast(std::string text);
  // Broadcasts the "serial_raw_response" event of a camera answer. Never
  // throws: bytes that are not valid UTF-8 are carried as U+FFFD.
  void PublishSerialResponse(const CameraControl::SerialResponse& response);
  // Closes every client with the code and reason and empties the set.
  void CloseAllClients(uint16_t code, const std::string& reason);

  size_t ClientCount() const;

  // The event text of a camera answer: an "image/" content type (ASCII case
  // ignored) carries the body in Base64, any other the body as a string.
  static std::string SerialResponseEvent(const CameraControl::SerialResponse& response);
  // The pong event for the given seconds since 1970.
  static std::string PongEvent(int64_t secondsSinceEpoch);

 private:
  mutable std::mutex wsMutex_;
  std::unordered_set<web::WebSocketPtr> wsClients_;  // guarded by wsMutex_
};

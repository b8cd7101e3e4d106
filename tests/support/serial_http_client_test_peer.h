#pragma once
// White-box access to SerialHttpClient for the bridge's tests: the receive
// path fed on the calling thread, the reader thread's steps run on a client
// that was never started, and looks at the parts' private state. The one
// friend of the client; every test file uses this peer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bridge/serial_http_client.h"

class SerialHttpClientTestPeer {
 public:
  using Client = SerialHttpClient;

  // ---- receive path
  static void OnSerialBytes(Client& client, const uint8_t* data, size_t size) {
    client.OnSerialBytes(data, size);
  }
  static void OnSerialBytes(Client& client, const std::vector<uint8_t>& bytes) {
    client.OnSerialBytes(bytes.data(), bytes.size());
  }
  static bool AppendPlaintext(Client& client, const std::vector<uint8_t>& bytes) {
    return client.answers_.Append(bytes.data(), bytes.size());
  }
  static size_t LinkBufferSize(Client& client) { return client.linkBuffer_.size(); }
  static size_t PlaintextSize(Client& client) { return client.answers_.PlaintextSize(); }
  static size_t RawTlsSize(Client& client) { return client.tls_.RawInputSize(); }
  static bool TlsEstablished(Client& client) { return client.tls_.Established(); }

  // ---- reconnects and the reader thread
  static std::thread::id ReaderId(Client& client) { return client.reader_.ThreadId(); }
  static bool ReconnectPending(Client& client) { return client.reconnectPending_.load(); }
  static int32_t ReconnectCause(Client& client) { return client.reconnectCause_.load(); }

  // ---- path queue
  static int Push(Client& client, uint64_t id, const std::string& path) {
    return client.answers_.Enqueue(Client::PendingRequest{id, path});
  }
  static size_t PathQueueSize(Client& client) { return client.answers_.QueueSize(); }
  static void ClearQueue(Client& client) { client.answers_.ClearQueue(); }
  static uint64_t QueueFrontId(Client& client) {
    Client::PendingRequest front;
    client.answers_.PeekOldest(front);
    return front.id;
  }
  static std::vector<Client::PendingRequest> DrainPathQueue(Client& client) {
    std::vector<Client::PendingRequest> entries;
    Client::PendingRequest entry;
    while (client.answers_.TakeOldest(entry) == 0) entries.push_back(entry);
    return entries;
  }

  // ---- the link and the scheme probe, on the calling thread
  // Opens the port and waits for channel up, as the reader thread would.
  static bool OpenLink(Client& client, const std::string& port) {
    if (!client.serialPort_.Open(port, 115200)) return false;
    // A stand-in reader that only holds the running flag until EndLink.
    client.reader_.Start([&client] {
      while (client.reader_.Pause(std::chrono::hours(1))) {
      }
    });
    client.SendNewChannel();
    std::vector<uint8_t> buffer(8192);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (!client.linkUp_ && std::chrono::steady_clock::now() < deadline) {
      const int n = client.serialPort_.Read(buffer.data(), static_cast<int>(buffer.size()), 50);
      if (n < 0) return false;
      if (n > 0) client.OnSerialBytes(buffer.data(), static_cast<size_t>(n));
    }
    return client.linkUp_;
  }
  static void ClosePort(Client& client) { client.serialPort_.Close(); }
  static void EndLink(Client& client) {
    client.reader_.Stop();
    client.linkUp_ = false;
    client.serialPort_.Close();
  }
  static bool Detect(Client& client) {
    std::vector<uint8_t> buffer(8192);
    return client.DetectEndpointScheme(buffer);
  }
  static bool Probe(Client& client, int32_t timeoutMs, Client::HttpResponse& reply, bool& gotReply) {
    std::vector<uint8_t> buffer(8192);
    return client.SendSecurityProbe(buffer, timeoutMs, reply, gotReply);
  }
  static bool Rearm(Client& client, const std::string& reason) {
    return client.RearmEndpointProbe(reason);
  }
  static bool ProbeArmed(Client& client) { return client.answers_.ProbeArmed(); }
  static void SetDetected(Client& client, bool detected) { client.endpointAutoDetected_ = detected; }
};

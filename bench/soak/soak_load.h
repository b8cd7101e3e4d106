#pragma once
// The load of the soak run: the simulated camera that numbers its answers
// and can be unplugged and plugged in again, the panel's HTTP requests, and
// the WebSocket clients that check what they receive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CameraSimulator;

namespace soak {

// "SEQ#" and eight digits: the mark that every numbered camera answer carries,
// in its JSON body or in the first bytes of its image.
std::string SequenceMark(uint64_t sequence);
// The number of the mark inside one WebSocket event (also inside a Base64
// image body), or 0 when the event carries none.
uint64_t FindSequence(std::string_view event);

// The camera behind a symlink that the service opens as its serial port.
// Every answer but the security probe's carries the next number of one
// sequence. Unplug closes the pty (the service sees a hang-up); Plug starts a
// new simulator on a new pty and points the link at it.
//
// Threads: every member is called from the driver's main thread; the
// answers are built on the simulator's thread, which only touches the atomic
// counter and its own simulator.
class SoakCamera {
 public:
  SoakCamera(std::filesystem::path link, size_t imageBytes);
  ~SoakCamera();

  const std::filesystem::path& Link() const { return link_; }
  void Plug();
  void Unplug();
  bool Plugged() const { return sim_ != nullptr; }
  // Camera-side channel down; the camera brings it up again on ChannelUp,
  // or the service reconnects on its own.
  void ChannelDown();
  void ChannelUp();
  uint64_t AnswersNumbered() const { return sequence_.load(); }

 private:
  const std::filesystem::path link_;
  const size_t imageBytes_;
  std::unique_ptr<CameraSimulator> sim_;
  std::atomic<uint64_t> sequence_{0};
};

// Counts of one HTTP load thread.
struct HttpCounts {
  uint64_t queued = 0;    // 200 (a panel request: {"queued":true,...})
  uint64_t refused = 0;   // 503, the dispatcher's queue was full
  uint64_t other = 0;     // any other status
  uint64_t failures = 0;  // no answer (connect, write or read failed)
  std::vector<std::string> samples;  // the first few of `other` and `failures`
};

// The n-th request of a load: the whole HTTP/1.1 request text.
using RequestMaker = std::function<std::string(uint64_t n)>;
// Panel requests: a mix of camera paths, all with GET or with every method.
RequestMaker PanelRequests(bool mixMethods);
// API actions in turn: the device list, the active device, the pan/tilt speed
// (an event to every client), and a second device on `cameraLink` registered,
// switched to and back (the camera link restarts each time) and deleted.
RequestMaker ApiRequests(const std::string& cameraLink);

// One keep-alive connection that sends requests at a fixed rate from a
// thread of its own.
// Threads: its own thread sends; Counts() may be called from any thread
// (mutex_ guards counts_).
class HttpLoad {
 public:
  HttpLoad(int port, double perSecond, RequestMaker makeRequest);
  ~HttpLoad();  // Stop()
  void Start();
  void Stop();
  HttpCounts Counts() const;

 private:
  void Run();

  const int port_;
  const std::chrono::nanoseconds period_;
  const RequestMaker makeRequest_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  HttpCounts counts_;
};

enum class ClientRole {
  Reader,     // reads everything for the whole run
  Staller,    // stops reading for long stretches, then reads on or reconnects
  Reconnector // connects, reads a little, leaves (politely or not), again
};

// What one WebSocket client saw.
struct ClientReport {
  ClientRole role = ClientRole::Reader;
  uint64_t frames = 0;          // every frame received
  uint64_t numbered = 0;        // camera answers with a sequence mark
  uint64_t outOfOrder = 0;      // numbered answers not above the one before
  uint64_t connects = 0;
  uint64_t ends = 0;            // connections that ended, but by the driver's stop
  uint64_t stalls = 0;
  uint64_t lastSequence = 0;
  std::vector<uint32_t> sequences;  // readers only: every number in arrival order
  std::string problem;              // the first thing that was wrong
};

// All WebSocket clients on one I/O thread.
// Threads: the I/O thread runs the clients; Reports() and Connected() may be
// called from any thread (the clients' counts are guarded by one mutex).
class WsClients {
 public:
  // The stalls last fractions of `runSeconds`, the longest beyond the point
  // where the service closes a client that does not read.
  WsClients(int port, int readers, int stallers, int reconnectors, double runSeconds);
  ~WsClients();  // Stop()
  void Start();
  // Readers and stallers that have received their connected message.
  int Connected() const;
  // Stops every client; later frames are not counted.
  void Stop();
  std::vector<ClientReport> Reports(bool withSequences) const;

  struct Impl;  // the I/O thread and the clients; shared with them in the .cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// Resident memory, open descriptors and threads of a process, from /proc.
struct ProcessFigures {
  long rssKb = -1;
  long fds = -1;
  long threads = -1;
  double cpuSeconds = -1;  // user + system time so far
};
ProcessFigures ReadProcessFigures(int pid);
// The pid of this process's child that runs `name` (its comm), or -1.
int FindChild(const std::string& name);

}  // namespace soak

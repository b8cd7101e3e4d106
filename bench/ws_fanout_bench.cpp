// WebSocket fan-out: one 300-byte event broadcast to 1000 WebSocket clients.
// Prints the time until every client has an event (median and 99th
// percentile over 200 events) and the server's CPU time per event.
//
// The server runs in a child process, so that its CPU time is its own: a
// WebApp with a plain broadcaster (a set of handles under a mutex; the lock
// is held only to copy the set) and a thread that plays the camera link's
// reader, broadcasting an event whenever the parent asks through a pipe.
// The parent holds the clients: Beast WebSocket clients on a few threads.
//
//   ws_fanout_bench [--clients N] [--events N] [--mode shared|text]
//   --mode text: SendText of a copy to each client under the lock, the way a
//   hub without shared payloads does it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "web/web_app.h"
#ifdef VANTREL_FANOUT_SERVICE_HUB
#include "api/web_socket_hub.h"
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEventBytes = 300;
constexpr int kWarmupEvents = 10;
constexpr int kClientThreads = 4;

struct Options {
  int clients = 1000;
  int events = 200;
  bool shared = true;
};

void RaiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(std::max(limit.rlim_cur, wanted), limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The event text: its number, padded to kEventBytes.
std::string EventText(int index) {
  std::string text = "{\"event\":" + std::to_string(index) + ",\"pad\":\"";
  text.resize(kEventBytes - 2, 'x');
  return text + "\"}";
}

int EventIndex(const char* data, std::size_t size) {
  const std::size_t prefix = std::strlen("{\"event\":");
  // Other frames (a hub's connected greeting) are no event.
  if (size <= prefix || std::memcmp(data, "{\"event\":", prefix) != 0) return -1;
  return std::atoi(data + prefix);
}

// A plain hub: the clients in a set; a broadcast copies the set under the
// lock and sends outside it (or, in text mode, a copy each under the lock).
class Broadcaster {
 public:
  explicit Broadcaster(bool shared) : shared_(shared) {}

  void Add(const web::WebSocketPtr& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(client);
  }
  void Remove(const web::WebSocketPtr& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
  }

  void Broadcast(std::string text) {
    if (!shared_) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& client : clients_) client->SendText(text);
      return;
    }
    const auto payload = std::make_shared<const std::string>(std::move(text));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot_ = clients_;
    }
    for (const auto& client : snapshot_) client->SendShared(payload, false);
  }

 private:
  const bool shared_;
  std::mutex mutex_;  // guards clients_
  std::vector<web::WebSocketPtr> clients_;
  std::vector<web::WebSocketPtr> snapshot_;  // the broadcasting thread's
};

#ifdef VANTREL_FANOUT_SERVICE_HUB
// The service's own hub behind the same calls (api_fanout_bench): it sends
// under its lock, one shared buffer per broadcast, and greets each client.
class ServiceHub {
 public:
  explicit ServiceHub(bool /*shared*/) {}
  void Add(const web::WebSocketPtr& client) { hub_.OnWsOpen(client); }
  void Remove(const web::WebSocketPtr& client) { hub_.OnWsClose(client, {}, 1000); }
  std::size_t Count() { return hub_.ClientCount(); }
  void Broadcast(std::string text) { hub_.Broadcast(std::move(text)); }

 private:
  WebSocketHub hub_;
};
using ServerHub = ServiceHub;
#else
using ServerHub = Broadcaster;
#endif

// The child: serves until its command pipe closes. Commands: 'e' broadcasts
// the next event, 'c' starts the CPU count, 'r' reports (CPU seconds since
// 'c'); 'o' reports how many clients are open.
int RunServer(const Options& options, int commands, int replies, int portPipe) {
  RaiseOpenFileLimit(static_cast<rlim_t>(options.clients) * 2 + 256);
  ServerHub hub(options.shared);
  web::WebApp app;
  app.SetLogLevel(web::LogLevel::Warning);
  app.SetBindAddress("127.0.0.1");
  app.SetPort(0);
  app.SetMaxConnections(static_cast<std::size_t>(options.clients) + 64);
  web::WebSocketHandlers handlers;
  handlers.onOpen = [&](const web::WebSocketPtr& client) { hub.Add(client); };
  handlers.onClose = [&](const web::WebSocketPtr& client, const std::string&, uint16_t) {
    hub.Remove(client);
  };
  app.WebSocket("/ws", handlers);
  std::thread server([&] { app.Run(); });
  if (!app.WaitUntilListening(10000)) return 1;
  const uint16_t port = app.BoundPort();
  if (write(portPipe, &port, sizeof port) != sizeof port) return 1;

  int next = 0;
  double cpuStart = 0;
  char command = 0;
  while (read(commands, &command, 1) == 1) {
    double reply = 0;
    if (command == 'e') {
      hub.Broadcast(EventText(next++));
      continue;
    }
    if (command == 'c') {
      cpuStart = CpuSeconds();
      continue;
    }
    if (command == 'r') reply = CpuSeconds() - cpuStart;
    if (command == 'o') reply = static_cast<double>(hub.Count());
    if (write(replies, &reply, sizeof reply) != sizeof reply) break;
  }
  app.Stop();
  server.join();
  return 0;
}

// The clients' side: each client's receive time of every event.
class Clients {
 public:
  Clients(int clients, int events) : events_(events), arrivals_(clients) {
    for (auto& row : arrivals_) row.assign(static_cast<std::size_t>(events), Clock::time_point{});
    remaining_.assign(static_cast<std::size_t>(events), clients);
    for (int i = 0; i < kClientThreads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }

  bool Connect(uint16_t port, int count) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < count; ++i) {
      auto& ioc = *contexts_[static_cast<std::size_t>(i % kClientThreads)];
      auto client = std::make_unique<Client>(ioc);
      beast::error_code ec;
      client->ws.next_layer().connect(endpoint, ec);
      if (!ec) client->ws.handshake("127.0.0.1", "/ws", ec);
      if (ec) {
        std::fprintf(stderr, "client %d: %s\n", i, ec.message().c_str());
        return false;
      }
      clients_.push_back(std::move(client));
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) Read(i);
    for (auto& ioc : contexts_) threads_.emplace_back([&ioc] { ioc->run(); });
    return true;
  }

  // Blocks until every client has event `index`; false on time-out.
  bool WaitForEvent(int index) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, 10s, [&] { return remaining_[static_cast<std::size_t>(index)] == 0; });
  }

  // When the last client got event `index`.
  Clock::time_point LastArrival(int index) const {
    Clock::time_point last{};
    for (const auto& row : arrivals_) last = std::max(last, row[static_cast<std::size_t>(index)]);
    return last;
  }

  void Close() {
    for (auto& client : clients_) {
      asio::post(client->ws.get_executor(), [c = client.get()] {
        beast::error_code ignored;
        c->ws.next_layer().close(ignored);
      });
    }
    for (auto& thread : threads_) thread.join();
  }

 private:
  struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
  };

  void Read(std::size_t i) {
    Client& client = *clients_[i];
    client.ws.async_read(client.buffer, [this, i](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto now = Clock::now();
      Client& c = *clients_[i];
      const auto data = c.buffer.data();
      const int index = EventIndex(static_cast<const char*>(data.data()), data.size());
      c.buffer.consume(c.buffer.size());
      if (index >= 0 && index < events_) {
        arrivals_[i][static_cast<std::size_t>(index)] = now;
        std::lock_guard<std::mutex> lock(mutex_);
        if (--remaining_[static_cast<std::size_t>(index)] == 0) done_.notify_all();
      }
      Read(i);
    });
  }

  const int events_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  // Each row written by its client's thread; read after WaitForEvent.
  std::vector<std::vector<Clock::time_point>> arrivals_;
  std::mutex mutex_;  // guards remaining_
  std::condition_variable done_;
  std::vector<int> remaining_;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") options.clients = std::atoi(argv[i + 1]);
    if (name == "--events") options.events = std::atoi(argv[i + 1]);
    if (name == "--mode") options.shared = std::string(argv[i + 1]) != "text";
  }
  if (options.clients <= 0 || options.events <= 0) {
    std::fprintf(stderr, "usage: ws_fanout_bench [--clients N] [--events N] [--mode shared|text]\n");
    return 2;
  }
  int commands[2];
  int replies[2];
  int portPipe[2];
  if (pipe(commands) != 0 || pipe(replies) != 0 || pipe(portPipe) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(commands[1]);
    close(replies[0]);
    close(portPipe[0]);
    _exit(RunServer(options, commands[0], replies[1], portPipe[1]));
  }
  close(commands[0]);
  close(replies[1]);
  close(portPipe[1]);
  auto ask = [&](char command) {
    double reply = 0;
    if (write(commands[1], &command, 1) != 1) return -1.0;
    if (command == 'r' || command == 'o') {
      if (read(replies[0], &reply, sizeof reply) != sizeof reply) return -1.0;
    }
    return reply;
  };

  RaiseOpenFileLimit(static_cast<rlim_t>(options.clients) + 256);
  uint16_t port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;
  const int total = kWarmupEvents + options.events;
  Clients clients(options.clients, total);
  if (!clients.Connect(port, options.clients)) return 1;
  while (ask('o') < options.clients) std::this_thread::sleep_for(10ms);

  std::vector<double> latencies;
  for (int i = 0; i < total; ++i) {
    if (i == kWarmupEvents) ask('c');
    const auto sent = Clock::now();
    ask('e');
    if (!clients.WaitForEvent(i)) {
      std::fprintf(stderr, "event %d did not reach every client\n", i);
      return 1;
    }
    if (i >= kWarmupEvents) latencies.push_back(Millis(clients.LastArrival(i) - sent));
    std::this_thread::sleep_for(2ms);  // let the server settle between events
  }
  const double cpu = ask('r');
  std::printf("ws fan-out, %d clients, %d events of %zu bytes, mode %s\n", options.clients,
              options.events, kEventBytes, options.shared ? "shared" : "text");
  std::printf("  time until every client has it: median %.2f ms, p99 %.2f ms\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  std::printf("  server CPU per event: %.2f ms (%.1f us per client)\n", cpu * 1e3 / options.events,
              cpu * 1e6 / options.events / options.clients);
  close(commands[1]);
  clients.Close();
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}

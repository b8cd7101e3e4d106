// Forwarding of a panel request into the command dispatcher, beside the web
// layer's trivial route in the same run.
//   api_forward_bench rtt [samples]    HTTP round trip of GET /ctrl/get?k=iso
//       through the catch-all and the forwarder into a running dispatcher
//       over the camera simulator on a pty, and of the trivial route, on one
//       keep-alive connection; requests alternate, in bursts of ten pairs
//       paced so that the dispatcher's queue (20 sends a second) drains
//       between them. Median and p99.
//   api_forward_bench serve-full <port>    a server for wrk whose dispatcher
//       queue is full: every /ctrl request takes the 503 path with its two
//       log lines; /json is the trivial route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api_handler.h"
#include "api/web_socket_hub.h"
#include "camera/camera_control.h"
#include "camera/serial_command_dispatcher.h"
#include "core/diag_log.h"
#include "devices/device_manager.h"
#include "tests/support/camera_simulator.h"
#include "web/web_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// A blocking HTTP/1.1 client on one keep-alive connection; answers carry a
// Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }

  // Returns the status code.
  int Get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      std::perror("send");
      std::exit(1);
    }
    for (;;) {
      const size_t headerEnd = buffer_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const size_t at = buffer_.find("Content-Length: ");
        const size_t length = at < headerEnd ? std::strtoul(buffer_.c_str() + at + 16, nullptr, 10) : 0;
        if (buffer_.size() >= headerEnd + 4 + length) {
          const int status = std::atoi(buffer_.c_str() + 9);
          buffer_.erase(0, headerEnd + 4 + length);
          return status;
        }
      }
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection lost\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

struct Service {
  explicit Service(int32_t queueCapacity)
      : devices(&camera, SystemDeviceSource(), [](const std::string&) {}), dispatcher(&camera, queueCapacity, 10), api(&camera, &devices, &dispatcher) {
    api.SetBroadcaster([this](const std::string& text) { hub.Broadcast(text); });
    app.SetLogLevel(web::LogLevel::Warning);
    app.SetBindAddress("127.0.0.1");
    app.WebSocket("/ws", hub.Handlers());
    app.Route("/json", [](const web::Request&, web::Response& res) {
      res.SetHeader("Content-Type", "application/json");
      res.body = R"({"message":"Hello, World!"})";
    });
    app.Route("/usbvideoctrl", [this](const web::Request& req, web::Response& res) {
      api.HandleUsbVideoCtrl(req, res);
    });
    app.CatchAll([this](const web::Request& req, web::Response& res) { api.HandleCatchAll(req, res); });
  }

  CameraControl camera;
  DeviceManager devices;
  SerialCommandDispatcher dispatcher;
  WebSocketHub hub;
  ApiHandler api;
  web::WebApp app;
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int RunRoundTrips(int samples) {
  CameraSimulator simulator;
  simulator.Start();
  Service service(1024);
  service.camera.SetSerialPort(simulator.PortPath());
  service.camera.SetEndpointScheme("http");
  service.camera.Initialize();
  service.dispatcher.Start();
  service.dispatcher.SetRawResponseCallback(
      [&service](const CameraControl::SerialResponse& r) { service.hub.PublishSerialResponse(r); });
  service.app.SetPort(0);
  std::thread server([&service] { service.app.Run(); });
  if (!service.app.WaitUntilListening(10000)) return 1;

  Client client(service.app.BoundPort());
  for (int i = 0; i < 50; ++i) client.Get("/json");  // warm-up
  std::vector<double> trivial;
  std::vector<double> forwarded;
  const auto timed = [&client](const std::string& target, std::vector<double>& out) {
    const auto start = Clock::now();
    const int status = client.Get(target);
    out.push_back(Micros(Clock::now() - start));
    return status == 200;
  };
  for (int i = 0; i < samples; ++i) {
    // Requests go in bursts; within one the two kinds take turns going first.
    const bool trivialFirst = i % 2 == 0;
    if (trivialFirst && !timed("/json", trivial)) return 1;
    if (!timed("/ctrl/get?k=iso", forwarded)) {
      std::fprintf(stderr, "forwarding refused\n");
      return 1;
    }
    if (!trivialFirst && !timed("/json", trivial)) return 1;
    // The dispatcher sends 20 a second: after each burst of ten it drains.
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  std::printf("%-34s %10s %10s\n", "HTTP round trip (us)", "median", "p99");
  std::printf("%-34s %10.1f %10.1f\n", "trivial route /json", Percentile(trivial, 0.5),
              Percentile(trivial, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "forwarded GET /ctrl/get?k=iso", Percentile(forwarded, 0.5),
              Percentile(forwarded, 0.99));
  std::printf("ratio forwarded/trivial at the median: %.2f (goal <= 1.20)\n",
              Percentile(forwarded, 0.5) / Percentile(trivial, 0.5));
  service.app.Stop();
  server.join();
  service.dispatcher.Stop();
  return 0;
}

int ServeFull(uint16_t port) {
  Service service(1);
  // The dispatcher is never started: one request fills its queue for good.
  std::string reason;
  service.dispatcher.EnqueueUiRequest("/ctrl/fill", 1000, {}, &reason);
  service.app.SetPort(port);
  try {
    service.app.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Server error: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto log = std::filesystem::temp_directory_path() / "vantrel_api_forward_bench.log";
  DiagLog::Init(true, log.string());
  if (mode == "rtt") return RunRoundTrips(argc > 2 ? std::atoi(argv[2]) : 300);
  if (mode == "serve-full" && argc > 2) return ServeFull(static_cast<uint16_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: api_forward_bench rtt [samples] | serve-full <port>\n");
  return 2;
}

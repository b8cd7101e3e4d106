// A WebApp with one trivial JSON route, for load tests with wrk.
//   web_bench_server [port]   (default 18080)

#include <cstdlib>
#include <iostream>
#include <string>

#include "web/web_app.h"

// Configures one app on the loopback address and gives the main thread to Run; exits with 2 for a
// bad port, 1 when Run throws, 0 once it returns.
int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 18080;
  // atoi gives 0 for text without leading digits, so that fails here too; the upper bound keeps
  // the uint16_t cast from wrapping 65536 to 0.
  if (port <= 0 || port > 65535) {
    std::cerr << "usage: web_bench_server [port]" << std::endl;
    return 2;
  }
  web::WebApp app;
  app.SetLogLevel(web::LogLevel::Warning);
  app.SetServerName("Tavik usbvideo controller");
  app.SetBindAddress("127.0.0.1");
  app.SetPort(static_cast<uint16_t>(port));
  app.Route("/json", [](const web::Request&, web::Response& res) {
    res.SetHeader("Content-Type", "application/json");
    res.body = R"({"message":"Hello, World!"})";
  });
  try {
    app.Run();
  } catch (const std::exception& e) {
    std::cerr << "Server error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

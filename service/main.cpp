// Process entry: log start, options, single-instance guard, banner, the
// service's assembly, the web server on the main thread, then the ordered stop.

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "core/diag_log.h"
#include "core/platform.h"
#include "core/service_options.h"
#include "core/single_instance.h"
#include "service/service_assembly.h"
#include "web/web_app.h"

namespace {

constexpr const char* kServerName = "Tavik usbvideo controller";

// The directory of argv[0] as invoked, so that a service started through a
// relative path finds the "logs" folder beside that path.
std::filesystem::path InvokedDirectory(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir;
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    const fs::path absolute = fs::absolute(platform::PathFromNarrow(argv[0]), ec);
    if (!ec) dir = absolute.parent_path();
  }
  if (dir.empty()) dir = fs::current_path(ec);
  return dir;
}

void StartDiagLog(const std::filesystem::path& exeDir) {
  const std::filesystem::path logsDir = exeDir / "logs";
  // operator/ joins with the platform's preferred separator ('\\' on Windows).
  const std::string logFile = platform::NarrowFromPath(logsDir / DiagLog::kFileName);
  std::error_code ec;
  DiagLog::Init(std::filesystem::is_directory(logsDir, ec), logFile);
}

}  // namespace

int main(int argc, char** argv) {
  StartDiagLog(InvokedDirectory(argc, argv));

  ServiceOptions options;
  if (!ParseCommandLine(argc, argv, options)) return options.helpShown ? 0 : -1;

  SingleInstanceGuard guard;
  if (guard.Acquire() == SingleInstanceGuard::Result::AlreadyRunning) {
    std::cerr << "Vantrel is already running!" << std::endl;
    return -1;
  }
  // Unavailable: go on without a guard; Release then has nothing to do.

  std::cout << "TavikCameraService startup" << std::endl;
  std::cout << "HTTP Server Port: " << options.httpPort << std::endl;

  web::WebApp app;
  {
    ServiceAssembly service(options, app);
    try {
      service.Assemble();
      app.SetLogLevel(web::LogLevel::Warning);
      app.SetPort(static_cast<uint16_t>(options.httpPort));
      app.SetServerName(kServerName);
      app.Run();
    } catch (const std::exception& e) {
      std::cerr << "Server error: " << e.what() << std::endl;
    }

    service.StopComponents();
    guard.Release();
    std::cout << "Service stopped." << std::endl;
    // The components go here, in the reverse order of their construction;
    // the web application object last.
  }
  return 0;
}

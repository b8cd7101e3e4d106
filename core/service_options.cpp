#include "core/service_options.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "core/endpoint_defaults.h"
#include "core/platform.h"
#include "core/text.h"

ServiceOptions::ServiceOptions() : serialPort(platform::kDefaultSerialPort) {}

namespace {

// The usage text keeps its column layout with the platform's longer port names.
void PrintUsage(std::ostream& out, const std::string& program) {
  // Apart from the serial port names, the defaults shown here are fixed text, so a changed default
  // must be changed here as well.
  out << "Vantrel - USB Camera Control HTTP Service\n"
      << "\n"
      << "Usage: " << program << " [OPTIONS]\n"
      << "\n"
      << "Options:\n"
      << "  --port, -p <port>      Set HTTP server port (default: 17989)\n"
      << "  --serial, -s <port>    Set Serial Bridge port (default: "
      << platform::kDefaultSerialPort << ")\n"
      << "  --baud, -b <rate>      Set Serial Bridge baud rate (default: 115200)\n"
      << "  --serial-scheme <v>    Set camera endpoint scheme: http|https (default: http)\n"
      << "  --serial-host <host>   Set camera endpoint host header/SNI (default: 127.0.0.1)\n"
      << "  --serial-target-port <port> Set camera endpoint TCP port (default: 80 for http, "
         "443 for https)\n"
      << "  --serial-insecure      Disable TLS peer verification (https mode only)\n"
      << "  --help, -h             Show this help message\n"
      << "\n"
      << "Example:\n"
      << "  " << program << " --port 17989 --serial " << platform::kExampleSerialPort
      << " --baud 921600 --serial-scheme https --serial-target-port 443" << std::endl;
}

void PrintError(std::ostream& err, const std::string& text) { err << text << std::endl; }

// std::stoi rules: leading white space and a sign, digits up to the first other
// character; false when no number starts the text or it leaves the int range.
bool ReadNumber(const std::string& text, int& value) {
  try {
    // The assignment happens only once stoi has returned, so a failed read leaves value as it was.
    value = std::stoi(text, nullptr, 10);
    return true;
  } catch (const std::invalid_argument&) {
    // Thrown for text such as "abc" or an empty argument.
    return false;
  } catch (const std::out_of_range&) {
    // Thrown for a number beyond int, such as "99999999999".
    return false;
  }
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, ServiceOptions& options,
                      std::ostream& out, std::ostream& err) {
  const std::string program = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // The option's value is the next argument, whatever it looks like.
    auto takeValue = [&](std::string& value, const std::string& missingMessage) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        PrintError(err, missingMessage);
        return false;
      }
      value = argv[++i];
      return true;
    };
    std::string value;

    if (arg == "--help" || arg == "-h") {
      PrintUsage(out, program);
      options.helpShown = true;
      return false;
    } else if (arg == "--port" || arg == "-p") {
      if (!takeValue(value, "Error: --port requires a port number")) return false;
      if (!ReadNumber(value, options.httpPort)) {
        PrintError(err, "Error: Invalid port number '" + value + "'");
        return false;
      }
      if (!IsTcpPort(options.httpPort)) {
        PrintError(err, "Error: Port must be between 1 and 65535");
        return false;
      }
    } else if (arg == "--serial" || arg == "-s") {
      const std::string missing = "Error: --serial requires a port name (e.g., " +
                                  std::string(platform::kDefaultSerialPort) + ")";
      if (!takeValue(value, missing)) return false;
      options.serialPort = value;
      options.serialPortSpecified = true;
    } else if (arg == "--baud" || arg == "-b") {
      if (!takeValue(value, "Error: --baud requires a rate value")) return false;
      if (!ReadNumber(value, options.baudRate)) {
        PrintError(err, "Error: Invalid baud rate '" + value + "'");
        return false;
      }
      if (options.baudRate < 1) {
        PrintError(err, "Error: Invalid baud rate");
        return false;
      }
    } else if (arg == "--serial-scheme") {
      if (!takeValue(value, "Error: --serial-scheme requires a value")) return false;
      const std::string scheme = ToLower(value);
      if (scheme != "http" && scheme != "https") {
        PrintError(err, "Error: --serial-scheme must be http or https");
        return false;
      }
      options.serialScheme = scheme;
      // Only the standard ports follow the scheme; a port set on purpose stays.
      if (IsDefaultPort(options.serialTargetPort)) {
        options.serialTargetPort = DefaultPortForScheme(scheme == "https");
      }
    } else if (arg == "--serial-host") {
      if (!takeValue(value, "Error: --serial-host requires a host value")) return false;
      options.serialHost = value;
    } else if (arg == "--serial-target-port") {
      if (!takeValue(value, "Error: --serial-target-port requires a port value")) return false;
      if (!ReadNumber(value, options.serialTargetPort)) {
        PrintError(err, "Error: Invalid serial target port '" + value + "'");
        return false;
      }
      if (!IsTcpPort(options.serialTargetPort)) {
        PrintError(err, "Error: serial target port must be between 1 and 65535");
        return false;
      }
    } else if (arg == "--serial-insecure") {
      options.tlsVerify = false;
    } else {
      PrintError(err, "Error: Unknown option '" + arg + "'");
      PrintError(err, "Use --help for usage information");
      return false;
    }
  }
  return true;
}

// Sends help to standard output and errors to standard error; the overload above takes any
// streams, so its output can be captured.
bool ParseCommandLine(int argc, char** argv, ServiceOptions& options) {
  return ParseCommandLine(argc, argv, options, std::cout, std::cerr);
}

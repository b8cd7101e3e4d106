#pragma once
// The command line is the service's only configuration.

#include <iosfwd>
#include <string>

struct ServiceOptions {
  int httpPort = 17989;
  std::string serialPort;  // platform default, set by the constructor
  int baudRate = 115200;
  bool serialPortSpecified = false;
  bool helpShown = false;
  std::string serialHost = "127.0.0.1";
  bool tlsVerify = true;
  std::string serialScheme = "auto";
  int serialTargetPort = 80;

  ServiceOptions();
};

// Reads argv[1..] into options. False ends start-up: helpShown tells a usage
// request (exit 0) from an error (exit -1). Usage goes to out, errors to err.
bool ParseCommandLine(int argc, const char* const* argv, ServiceOptions& options,
                      std::ostream& out, std::ostream& err);
bool ParseCommandLine(int argc, char** argv, ServiceOptions& options);

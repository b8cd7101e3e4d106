// The test line on Windows: the COM port that the driver script links to a
// Linux pty whose far end echoes every byte.
#include <cstdlib>

#include "core/windows_include.h"
#include "tests/bridge/serial_port_test_line.h"

struct EchoLine::Impl {};

EchoLine::EchoLine() {
  const char* name = std::getenv("VANTREL_TEST_COM_PORT");
  if (name != nullptr) portName_ = name;
}

EchoLine::~EchoLine() = default;

// Outside the range that the driver script links.
std::string MissingPortName() { return "COM9"; }
unsigned long BusyErrorCode() { return ERROR_ACCESS_DENIED; }

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

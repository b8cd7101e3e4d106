#pragma once
// The serial line that the port tests open: a port name whose far end echoes
// every byte back. Linux: a pseudo-terminal with an echo thread on its master.
// Windows: the COM port in VANTREL_TEST_COM_PORT, which the Linux-side driver
// script links to a pty and echoes; absent, the tests that need it skip.

#include <memory>
#include <string>

class EchoLine {
 public:
  EchoLine();
  ~EchoLine();
  EchoLine(const EchoLine&) = delete;
  EchoLine& operator=(const EchoLine&) = delete;

  // Empty when this run has no line.
  const std::string& PortName() const { return portName_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string portName_;
};

// A port name that names no device; opening it fails with code 2.
std::string MissingPortName();
// The code in the open-failure text when another open holds the port.
unsigned long BusyErrorCode();
// True under Wine, whose serial emulation lacks a few things of a real port.
bool RunningUnderWine();

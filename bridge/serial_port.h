#pragma once
// One serial port of the camera's USB serial function: raw 8N1 at the
// caller's baud rate, DTR and RTS raised, no flow control.
//
// Threads: the bridge's reader thread opens, reads and closes; several threads
// write (each Write goes out as one unit under the port lock). Close() from
// another thread ends a Read() that is waiting (it returns 0 or -1). Read()
// never waits for the port lock, so reads and writes run side by side.
//
// Windows: overlapped I/O on "\\.\<name>". Linux: termios on the device; a
// name without '/' names the device of that name under /dev. Linux opens only
// a serial line that is no process's controlling terminal, and only the very
// file it checked; anything else fails with error 25 and is never opened.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// For a name that a client registers: true when portName names an existing
// file that Open would refuse as no serial line; `reason` (e.g. "is not a
// serial line") then says why. A name that names nothing yet (a camera
// plugged in later) is no such file. Windows: always false, any name may be a
// COM port still to come.
bool NamesExistingNonSerialFile(const std::string& portName, std::string& reason);

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();  // Close()
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Closes the port if open, then opens and configures portName. False with
  // LastError() set otherwise; the port is then closed. A port held by
  // someone else is tried 5 times, 200 ms apart.
  bool Open(const std::string& portName, int baudRate);
  void Close();
  bool IsOpen() const;
  // Bytes placed in buffer (> 0), 0 when timeoutMs passed without a byte, -1
  // when the port is closed or the read failed (a hang-up included).
  int Read(uint8_t* buffer, int size, int timeoutMs);
  // True only when all size bytes were written (within 1000 ms) and drained.
  bool Write(const uint8_t* data, int size);

  // Reason of the last failed Open; a successful Open leaves it unchanged.
  std::string LastError() const;
  // The name given to the last successful Open, as the caller passed it.
  std::string PortName() const;

 private:
  struct Impl;  // the platform's handle and events
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;  // the port lock: Open, Close, Write
  std::string portName_;
  std::string lastError_;
};

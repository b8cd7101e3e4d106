#include "bridge/serial_port.h"

#include <atomic>
#include <shared_mutex>

#include "core/windows_include.h"

namespace {

constexpr int kOpenAttempts = 5;
constexpr DWORD kOpenRetryDelayMs = 200;
constexpr DWORD kWriteTimeoutMs = 1000;

}  // namespace

// Telling a COM port from another device would take opening it; a name that
// names no port now may name one once the camera is plugged in.
bool NamesExistingNonSerialFile(const std::string& /*portName*/, std::string& /*reason*/) { return false; }

// Read never takes the port lock. It holds `inUse` shared from its look at
// `handle` to the end of its overlapped read, and looks at `handle` again
// right after ReadFile. Close publishes INVALID_HANDLE_VALUE, cancels all I/O
// on the handle, then takes `inUse` exclusively before CloseHandle. Either
// Read's second look sees the port closed (it cancels its own read), or its
// ReadFile came before Close's cancel (which then ends it): the handle is
// never closed, nor its value reused, under a Read, and a waiting Read ends
// at once. Lock order: the port lock, then `inUse`.
struct SerialPort::Impl {
  std::atomic<HANDLE> handle{INVALID_HANDLE_VALUE};
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  std::shared_mutex inUse;

  void CloseLocked() {
    const HANDLE old = handle.exchange(INVALID_HANDLE_VALUE);
    if (old == INVALID_HANDLE_VALUE) return;
    CancelIoEx(old, nullptr);
    std::unique_lock<std::shared_mutex> use(inUse);
    CloseHandle(old);
  }
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {
  impl_->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  impl_->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

SerialPort::~SerialPort() {
  Close();
  if (impl_->readEvent != nullptr) CloseHandle(impl_->readEvent);
  if (impl_->writeEvent != nullptr) CloseHandle(impl_->writeEvent);
}

bool SerialPort::Open(const std::string& portName, int baudRate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->CloseLocked();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The \\.\ prefix is what opens COM10 and above; it works for all names.
  const std::string path = "\\\\.\\" + portName;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    error = GetLastError();
    // Access denied: another handle holds the port, or the driver has not
    // yet released it after a close.
    if (error != ERROR_ACCESS_DENIED || attempt == kOpenAttempts) break;
    Sleep(kOpenRetryDelayMs);
  }
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = "Failed to open port " + portName + " (Error: " + std::to_string(error) + ")";
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(h, &dcb)) {
    CloseHandle(h);
    lastError_ = "Failed to get state";
    return false;
  }
  // Only these fields; the rest keeps what the driver reported.
  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = 0;
  if (!SetCommState(h, &dcb)) {
    CloseHandle(h);
    lastError_ = "Failed to set state";
    return false;
  }
  // A read that got bytes completes 10 ms after the burst ends; one that
  // gets nothing ends at the caller's time-out or after 50 ms + 1 ms/byte.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 10;
  timeouts.ReadTotalTimeoutMultiplier = 1;
  timeouts.ReadTotalTimeoutConstant = 50;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 100;
  if (!SetCommTimeouts(h, &timeouts)) {
    CloseHandle(h);
    lastError_ = "Failed to set timeouts";
    return false;
  }
  impl_->handle.store(h);
  portName_ = portName;
  return true;
}

void SerialPort::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  impl_->CloseLocked();
}

bool SerialPort::IsOpen() const { return impl_->handle.load() != INVALID_HANDLE_VALUE; }

int SerialPort::Read(uint8_t* buffer, int size, int timeoutMs) {
  if (impl_->handle.load() == INVALID_HANDLE_VALUE || impl_->readEvent == nullptr || size < 0 ||
      (buffer == nullptr && size > 0)) {
    return -1;
  }
  std::shared_lock<std::shared_mutex> use(impl_->inUse);
  const HANDLE h = impl_->handle.load();
  if (h == INVALID_HANDLE_VALUE) return -1;
  ResetEvent(impl_->readEvent);
  OVERLAPPED ov{};
  ov.hEvent = impl_->readEvent;
  DWORD count = 0;
  if (ReadFile(h, buffer, static_cast<DWORD>(size), nullptr, &ov)) {
    return GetOverlappedResult(h, &ov, &count, FALSE) ? static_cast<int>(count) : -1;
  }
  if (GetLastError() != ERROR_IO_PENDING) return -1;
  if (impl_->handle.load() != h) CancelIoEx(h, &ov);  // a Close came before our ReadFile
  const DWORD wait =
      WaitForSingleObject(impl_->readEvent, timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0);
  if (wait == WAIT_OBJECT_0) {
    if (GetOverlappedResult(h, &ov, &count, FALSE)) return static_cast<int>(count);
    // Wine ends a read whose COMMTIMEOUTS ran out with ERROR_TIMEOUT; any other
    // failure is real (a hang-up ends every later read at once with
    // ERROR_BROKEN_PIPE, which must not pass for a quiet line).
    return GetLastError() == ERROR_TIMEOUT ? 0 : -1;
  }
  CancelIoEx(h, &ov);
  const BOOL finished = GetOverlappedResult(h, &ov, &count, TRUE);
  if (wait != WAIT_TIMEOUT) return -1;
  // Bytes that arrived before the cancel still count.
  if (finished || GetLastError() == ERROR_OPERATION_ABORTED) return static_cast<int>(count);
  return -1;
}

bool SerialPort::Write(const uint8_t* data, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const HANDLE h = impl_->handle.load();
  if (h == INVALID_HANDLE_VALUE || impl_->writeEvent == nullptr || size < 0 ||
      (data == nullptr && size > 0)) {
    return false;
  }
  static const uint8_t kNothing = 0;
  ResetEvent(impl_->writeEvent);
  OVERLAPPED ov{};
  ov.hEvent = impl_->writeEvent;
  DWORD count = 0;
  if (WriteFile(h, size > 0 ? data : &kNothing, static_cast<DWORD>(size), nullptr, &ov)) {
    if (!GetOverlappedResult(h, &ov, &count, FALSE)) return false;
  } else {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(impl_->writeEvent, kWriteTimeoutMs) != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &count, TRUE);
      return false;
    }
    if (!GetOverlappedResult(h, &ov, &count, FALSE)) return false;
  }
  return count == static_cast<DWORD>(size) && FlushFileBuffers(h);
}

std::string SerialPort::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

std::string SerialPort::PortName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return portName_;
}

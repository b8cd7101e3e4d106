#include "bridge/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "bridge/serial_port_posix.h"

namespace {

constexpr int kOpenAttempts = 5;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(200);
constexpr int kWriteTimeoutMs = 1000;
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// Terminals of the tty subsystem that are no serial line: the virtual
// consoles tty0 to tty63 (major 4 below ttyS0's minor 64), and /dev/tty,
// /dev/console and /dev/ptmx (major 5). Setting a line discipline on them as
// root would take over the machine's console.
bool IsConsoleDeviceNumber(dev_t device) {
  return (major(device) == 4 && minor(device) < 64) || (major(device) == 5 && minor(device) <= 2);
}

// The kernel's termios2 (generic ioctl layout: x86, arm, riscv), declared here
// because <asm/termbits.h> clashes with <termios.h> and this glibc has no
// arbitrary-rate API of its own.
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kBaudOther = 0010000;  // BOTHER
constexpr int kInputBaudShift = 16;       // IBSHIFT

speed_t StandardSpeed(int baudRate) {
  struct Entry {
    int rate;
    speed_t code;
  };
  static constexpr Entry kTable[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Entry& e : kTable) {
    if (e.rate == baudRate) return e.code;
  }
  return B0;
}

// Raw 8N1 at baudRate, no flow control, reads driven by poll().
bool ConfigureLine(int fd, termios tio, int baudRate) {
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t standard = StandardSpeed(baudRate);
  if (standard != B0) {
    cfsetispeed(&tio, standard);
    cfsetospeed(&tio, standard);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  if (baudRate <= 0 || tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  KernelTermios2 tio2{};
  if (ioctl(fd, kTcGets2, &tio2) != 0) return false;
  tio2.c_cflag &= ~(CBAUD | (CBAUD << kInputBaudShift));
  tio2.c_cflag |= kBaudOther | (kBaudOther << kInputBaudShift);
  tio2.c_ispeed = static_cast<speed_t>(baudRate);
  tio2.c_ospeed = static_cast<speed_t>(baudRate);
  return ioctl(fd, kTcSets2, &tio2) == 0;
}

// tty_nr is the device number in the kernel's own encoding (new_encode_dev).
dev_t DecodeTtyNr(unsigned long long nr) {
  return makedev(static_cast<unsigned>((nr & 0xfff00u) >> 8),
                 static_cast<unsigned>((nr & 0xffu) | ((nr >> 12) & 0xfff00u)));
}

// The tty_nr field of one /proc/PID/stat; false when it cannot be read (the
// process is gone).
bool ReadTtyNr(const std::string& statPath, unsigned long long* nr) {
  const int fd = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // comm may hold blanks and parentheses: the fields start after the last ')'.
  const char* end = std::strrchr(text, ')');
  if (end == nullptr) return false;
  char state = 0;
  long long ppid = 0, pgrp = 0, session = 0, tty = 0;
  if (std::sscanf(end + 1, " %c %lld %lld %lld %lld", &state, &ppid, &pgrp, &session, &tty) != 5) {
    return false;
  }
  *nr = static_cast<unsigned long long>(tty) & 0xffffffffu;
  return true;
}

// tty_nr holds only the device number, which a pty of another devpts
// instance (a container's session) shares with ours. True only when the
// process's open files show a terminal of that number that is not `node`
// and none that is; anything less cannot tell the two apart.
bool TerminalIsElsewhere(const struct stat& node, const std::string& fdDir) {
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool other = false;
  bool same = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat file {};
    if (stat((fdDir + "/" + entry->d_name).c_str(), &file) != 0) continue;
    if (!S_ISCHR(file.st_mode) || file.st_rdev != node.st_rdev) continue;
    if (file.st_dev == node.st_dev && file.st_ino == node.st_ino) {
      same = true;
      break;
    }
    other = true;
  }
  closedir(dir);
  return other && !same;
}

std::string DevicePath(const std::string& portName) {
  return portName.find('/') == std::string::npos ? "/dev/" + portName : portName;
}

// Null for a serial line that no session uses as its terminal, else why the
// file is refused. Opened as root, a login shell's pty would hand us what its
// user types, and our raw line settings would outlive our close.
const char* WhyNoPort(const struct stat& info) {
  if (!S_ISCHR(info.st_mode) || !IsSerialDeviceNumber(info.st_rdev, "/sys")) return "is not a serial line";
  if (IsControllingTerminal(info, "/proc")) return "is the terminal of a running session";
  return nullptr;
}

// Opens the inode that `node` (an O_PATH descriptor) holds, never the path
// again: a path swapped after the check (a symlink changed) gets nothing
// else opened.
int OpenCheckedNode(int node, int* error) {
  struct stat checked {};
  if (fstat(node, &checked) != 0) {
    *error = errno;
    return -1;
  }
  if (WhyNoPort(checked) != nullptr) {
    *error = ENOTTY;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(node);
  const int fd = open(self.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    close(fd);
    *error = ENOTTY;
    return -1;
  }
  return fd;
}

// Another open file description that holds the device makes it busy, like
// an access-denied COM port: TIOCEXCL refuses further opens by non-root
// programs with EBUSY, the flock refuses cooperating programs (root included).
// The lock comes first: TIOCEXCL belongs to the tty, not to this descriptor,
// and set on a port that another program holds it would stay after our close
// and lock that program out of its own port.
int OpenExclusive(const std::string& path, int* error) {
  // A port name can come from an API client: only a serial line is opened,
  // never a file, a FIFO, a socket or another device. O_PATH resolves the
  // path (symlinks such as /dev/serial/by-id included) without running any
  // driver's open, so nothing else is ever opened, even for a moment.
  const int node = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (node < 0) {
    *error = errno;
    return -1;
  }
  const int fd = OpenCheckedNode(node, error);
  close(node);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  // Ignored: a non-tty fails here and again, reported, at tcgetattr.
  (void)ioctl(fd, TIOCEXCL);
  return fd;
}

bool IsBusy(int error) { return error == EBUSY || error == EWOULDBLOCK; }

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool IsSerialDeviceNumber(dev_t device, const std::string& sysfsRoot) {
  if (IsConsoleDeviceNumber(device)) return false;
  const std::string entry = sysfsRoot + "/dev/char/" + std::to_string(major(device)) + ":" +
                            std::to_string(minor(device));
  struct stat info {};
  if (lstat(entry.c_str(), &info) != 0) {
    return errno == ENOENT && major(device) >= kFirstPtySlaveMajor && major(device) <= kLastPtySlaveMajor;
  }
  char target[PATH_MAX];
  const ssize_t n = readlink((entry + "/subsystem").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string link(target, static_cast<size_t>(n));
  const size_t slash = link.find_last_of('/');
  return link.substr(slash == std::string::npos ? 0 : slash + 1) == "tty";
}

bool IsControllingTerminal(const struct stat& node, const std::string& procRoot) {
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) return true;  // cannot tell that nobody uses it
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const std::string process = procRoot + "/" + name;
    unsigned long long nr = 0;
    if (!ReadTtyNr(process + "/stat", &nr) || nr == 0 || DecodeTtyNr(nr) != node.st_rdev) continue;
    if (TerminalIsElsewhere(node, process + "/fd")) continue;
    found = true;
    break;
  }
  closedir(dir);
  return found;
}

bool NamesExistingNonSerialFile(const std::string& portName, std::string& reason) {
  struct stat info {};
  // A name that names nothing (yet) may be a camera plugged in later.
  if (stat(DevicePath(portName).c_str(), &info) != 0) return false;
  const char* why = WhyNoPort(info);
  if (why == nullptr) return false;
  reason = why;
  return true;
}

// Read never takes the port lock. It holds `inUse` shared from its look at
// `fd` to the end of its read; Close publishes -1 first, then wakes a waiting
// poll() through the pipe, then takes `inUse` exclusively before close(), so
// the descriptor cannot be closed (and its number reused) under a Read.
// Lock order: the port lock, then `inUse`.
struct SerialPort::Impl {
  std::atomic<int> fd{-1};
  int wakeRead = -1;   // readable while a Close is in progress
  int wakeWrite = -1;
  int wakeError = 0;   // errno when the pipe could not be made; Open reports it
  std::shared_mutex inUse;

  void CloseLocked() {
    const int old = fd.exchange(-1);
    if (old < 0) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
    {
      std::unique_lock<std::shared_mutex> use(inUse);
      char drain[16];
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    // Clear the exclusive flag: it outlives our descriptor while others
    // keep the tty open, and would refuse our own reopen.
    ioctl(old, TIOCNXCL);
    close(old);
  }
};

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->wakeRead = fds[0];
    impl_->wakeWrite = fds[1];
  } else {
    impl_->wakeError = errno;
  }
}

SerialPort::~SerialPort() {
  Close();
  if (impl_->wakeRead >= 0) close(impl_->wakeRead);
  if (impl_->wakeWrite >= 0) close(impl_->wakeWrite);
}

bool SerialPort::Open(const std::string& portName, int baudRate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->CloseLocked();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_->wakeRead < 0) {
    lastError_ = "Failed to open port " + portName + " (Error: " + std::to_string(impl_->wakeError) + ")";
    return false;
  }
  const std::string path = DevicePath(portName);
  int fd = -1;
  int error = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    fd = OpenExclusive(path, &error);
    if (fd >= 0 || !IsBusy(error) || attempt == kOpenAttempts) break;
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
  if (fd < 0) {
    lastError_ = "Failed to open port " + portName + " (Error: " + std::to_string(error) + ")";
    return false;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    lastError_ = "Failed to get state";
    return false;
  }
  if (!ConfigureLine(fd, tio, baudRate)) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    lastError_ = "Failed to set state";
    return false;
  }
  // A pty has no modem lines; that is not a fault of the port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    lastError_ = "Failed to set state";
    return false;
  }
  impl_->fd.store(fd);
  portName_ = portName;
  return true;
}

void SerialPort::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  impl_->CloseLocked();
}

bool SerialPort::IsOpen() const { return impl_->fd.load() >= 0; }

int SerialPort::Read(uint8_t* buffer, int size, int timeoutMs) {
  if (impl_->fd.load() < 0 || size < 0 || (buffer == nullptr && size > 0)) return -1;
  std::shared_lock<std::shared_mutex> use(impl_->inUse);
  const int fd = impl_->fd.load();
  if (fd < 0) return -1;
  if (size == 0) return 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wakeRead, POLLIN, 0}};
    const int ready = poll(fds, 2, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return 0;
    if (fds[1].revents != 0) return -1;  // Close is closing the port
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(fd, buffer, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return -1;  // 0 or EIO: the device is gone; the caller reconnects
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
  }
}

bool SerialPort::Write(const uint8_t* data, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = impl_->fd.load();
  if (fd < 0 || size < 0 || (data == nullptr && size > 0)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  int written = 0;
  while (written < size) {
    pollfd pfd = {fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;  // deadline; bytes may already be out
    if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    const ssize_t n = write(fd, data + written, static_cast<size_t>(size - written));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    written += static_cast<int>(n);
  }
  return tcdrain(fd) == 0;
}

std::string SerialPort::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

std::string SerialPort::PortName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return portName_;
}

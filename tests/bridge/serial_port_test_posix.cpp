// The test line on a pseudo-terminal, and the cases that play the device on
// the pty master directly: byte-exact writes, hang-ups, foreign locks, line
// settings.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/serial_port.h"
#include "bridge/serial_port_posix.h"
#include "tests/bridge/serial_port_test_line.h"
#include "tests/support/pty_pair.h"

struct EchoLine::Impl {
  PtyPair pty;
  std::atomic<bool> running{true};
  std::thread echo;

  void Echo() {
    std::vector<uint8_t> buf(65536);
    while (running) {
      pollfd pfd = {pty.MasterFd(), POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
      const ssize_t n = read(pty.MasterFd(), buf.data(), buf.size());
      for (ssize_t off = 0; off < n && running;) {
        const ssize_t w = write(pty.MasterFd(), buf.data() + off, static_cast<size_t>(n - off));
        if (w > 0) {
          off += w;
        } else {
          pollfd out = {pty.MasterFd(), POLLOUT, 0};
          poll(&out, 1, 20);
        }
      }
    }
  }
};

EchoLine::EchoLine() : impl_(std::make_unique<Impl>()) {
  portName_ = impl_->pty.SlavePath();
  impl_->echo = std::thread([this] { impl_->Echo(); });
}

EchoLine::~EchoLine() {
  impl_->running = false;
  impl_->echo.join();
}

std::string MissingPortName() { return "ttyVantrelNoSuchPort0"; }
unsigned long BusyErrorCode() { return EWOULDBLOCK; }
bool RunningUnderWine() { return false; }

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 115200;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Drains the master until `want` bytes came or `budgetMs` passed.
std::vector<uint8_t> DrainMaster(int master, size_t want, int budgetMs) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  const auto start = Clock::now();
  while (got.size() < want && MsSince(start) < budgetMs) {
    pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// The kernel's termios2, to see the rate that a non-standard baud set.
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

// Drains an inotify descriptor; true when an open was among its events.
bool SawOpen(int watch) {
  alignas(inotify_event) char events[4096];
  bool opened = false;
  ssize_t n;
  while ((n = read(watch, events, sizeof events)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + off);
      opened = opened || (event->mask & IN_OPEN) != 0;
      off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opened;
}

class SerialPortPtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port_.Open(pty_.SlavePath(), kBaud)) << port_.LastError(); }

  PtyPair pty_;
  SerialPort port_;
};

}  // namespace

TEST_F(SerialPortPtyTest, WriteReachesTheDeviceByteForByte) {
  for (size_t size : {size_t{1}, size_t{1028}, size_t{65536}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> sent(size);
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 31 + size);
    std::vector<uint8_t> got;
    std::thread device([&] { got = DrainMaster(pty_.MasterFd(), size, 5000); });
    EXPECT_TRUE(port_.Write(sent.data(), static_cast<int>(size)));
    device.join();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << size << " bytes";
  }
}

TEST_F(SerialPortPtyTest, WriteThatTheDeviceNeverTakesGivesUpAfterOneSecond) {
  const std::vector<uint8_t> big(4 << 20, 0x55);  // far beyond the pty's buffers
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Write(big.data(), static_cast<int>(big.size())));
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 3000);
  EXPECT_TRUE(port_.IsOpen()) << "a failed write does not close the port";
}

TEST_F(SerialPortPtyTest, BytesFromTheDeviceAreReadAsTheyCome) {
  const uint8_t burst[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(write(pty_.MasterFd(), burst, sizeof burst), 5);
  uint8_t buf[8192];
  const auto start = Clock::now();
  ASSERT_EQ(port_.Read(buf, sizeof buf, 3000), 5);
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(burst, burst + 5));
  // Smaller buffer than the burst: the rest stays for the next Read.
  ASSERT_EQ(write(pty_.MasterFd(), burst, sizeof burst), 5);
  ASSERT_EQ(port_.Read(buf, 2, 3000), 2);
  EXPECT_EQ(port_.Read(buf, sizeof buf, 3000), 3);
  EXPECT_EQ(buf[0], 3);
}

TEST_F(SerialPortPtyTest, HangUpReadsAsFailureNeverAsTimeOut) {
  uint8_t buf[8192];
  // A hang-up while a Read waits ends that Read.
  std::atomic<int> result{0};
  const auto start = Clock::now();
  std::thread reader([&] { result = port_.Read(buf, sizeof buf, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pty_.CloseMaster();
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_LT(MsSince(start), 1500);
  // Every further Read reports the dead line at once, so a reader loop
  // reconnects instead of counting time-outs.
  for (int i = 0; i < 3; ++i) {
    const auto again = Clock::now();
    EXPECT_EQ(port_.Read(buf, sizeof buf, 2000), -1);
    EXPECT_LT(MsSince(again), 200);
  }
  const uint8_t byte = 7;
  EXPECT_FALSE(port_.Write(&byte, 1));
}

TEST_F(SerialPortPtyTest, ForeignLockMakesThePortBusyAfterFiveTries) {
  port_.Close();
  const int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Open(pty_.SlavePath(), kBaud));
  const long long elapsed = MsSince(start);
  EXPECT_EQ(port_.LastError(),
            "Failed to open port " + pty_.SlavePath() + " (Error: " + std::to_string(EWOULDBLOCK) + ")");
  EXPECT_GE(elapsed, 750);
  EXPECT_LT(elapsed, 3000);
  // The refused tries left the holder's port as it was: not exclusive, so the
  // holder (or anyone) can still open it again.
  int exclusive = -1;
  ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "a refused open left TIOCEXCL on the holder's port";
  const int again = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(again, 0) << "errno " << errno;
  if (again >= 0) close(again);
  // Released between the tries, it is taken.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fd);
  });
  EXPECT_TRUE(port_.Open(pty_.SlavePath(), kBaud)) << port_.LastError();
  release.join();
  // Once the port is ours it is exclusive.
  const int probe = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0) {  // only root gets past TIOCEXCL
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    close(probe);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
}

TEST_F(SerialPortPtyTest, LineIsRaw8N1WithoutFlowControlAtAnyRate) {
  struct Case {
    int baud;
    speed_t code;  // B0: not a standard rate
  };
  for (const Case& c : {Case{9600, B9600}, Case{115200, B115200}, Case{250000, B0}, Case{1234567, B0}}) {
    SCOPED_TRACE(c.baud);
    ASSERT_TRUE(port_.Open(pty_.SlavePath(), c.baud)) << port_.LastError();
    const int probe = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(probe, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    if (c.code != B0) {
      EXPECT_EQ(cfgetospeed(&tio), c.code);
    }
    KernelTermios2 tio2{};
    ASSERT_EQ(ioctl(probe, _IOR('T', 0x2A, KernelTermios2), &tio2), 0);
    EXPECT_EQ(tio2.c_ospeed, static_cast<speed_t>(c.baud));
    EXPECT_EQ(tio2.c_ispeed, static_cast<speed_t>(c.baud));
    close(probe);
  }
  EXPECT_FALSE(port_.Open(pty_.SlavePath(), 0));
  EXPECT_EQ(port_.LastError(), "Failed to set state");
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_TRUE(port_.Open(pty_.SlavePath(), kBaud)) << "a refused rate releases the line";
}

// A port name is outside input: a device that is no serial line is refused by
// its number and never opened (a watchdog's open alone arms it). Private
// copies of the device nodes show it: inotify sees every open of their inodes,
// and nobody else opens them.
TEST(SerialPortPosixTest, DeviceThatIsNoSerialLineIsNeverOpened) {
  // /dev/fuse, /dev/net/tun and /dev/loop-control are misc devices like
  // /dev/watchdog, with an open that does nothing lasting.
  const std::vector<std::string> devices = {"/dev/zero", "/dev/null", "/dev/fuse", "/dev/net/tun",
                                            "/dev/loop-control"};
  char dir[] = "/tmp/vantrel-dev-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  SerialPort port;
  int copies = 0;
  for (const std::string& device : devices) {
    struct stat info {};
    if (stat(device.c_str(), &info) != 0) continue;  // not on this machine
    SCOPED_TRACE(device);
    EXPECT_FALSE(port.Open(device, kBaud));
    EXPECT_EQ(port.LastError(), "Failed to open port " + device + " (Error: " + std::to_string(ENOTTY) + ")");
    EXPECT_FALSE(port.IsOpen());

    const std::string copy = std::string(dir) + "/dev" + std::to_string(copies);
    if (mknod(copy.c_str(), S_IFCHR | 0600, info.st_rdev) != 0) continue;  // needs CAP_MKNOD
    ++copies;
    ASSERT_GE(inotify_add_watch(watch, copy.c_str(), IN_OPEN), 0);
    EXPECT_FALSE(port.Open(copy, kBaud));
    EXPECT_EQ(port.LastError(), "Failed to open port " + copy + " (Error: " + std::to_string(ENOTTY) + ")");
    EXPECT_FALSE(SawOpen(watch)) << "the port opened the device";
    // The watch works: an open of our own is seen.
    const int fd = open(copy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "errno " << errno;
    close(fd);
    EXPECT_TRUE(SawOpen(watch));
    unlink(copy.c_str());
  }
  close(watch);
  rmdir(dir);
  if (copies == 0) GTEST_SKIP() << "refused by number; no device node could be made to watch the opens";
}

// The device numbers that open: the tty subsystem by sysfs, and pty slaves,
// which have no sysfs entry. A fake sysfs tree stands for the machine's.
TEST(SerialPortPosixTest, SerialLinesAreTtyDevicesByNumber) {
  char root[] = "/tmp/vantrel-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const std::string chars = std::string(root) + "/dev/char";
  std::filesystem::create_directories(chars);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"188:0", "../../../../../../../class/tty"},  // ttyUSB0 on a USB adapter
      {"4:64", "../../../../class/tty"},            // ttyS0
      {"10:130", "../../../../class/misc"},         // watchdog
      {"249:0", "../../../../class/watchdog"},      // watchdog0
      {"1:5", "../../../../class/mem"},             // zero
      {"136:9", "../../../../class/misc"},          // an entry decides, whatever the number
      {"4:0", "../../../../class/tty"},             // tty0, the virtual console
      {"4:63", "../../../../class/tty"},            // tty63
      {"5:0", "../../../../class/tty"},             // /dev/tty
      {"5:1", "../../../../class/tty"},             // /dev/console
      {"5:2", "../../../../class/tty"},             // /dev/ptmx
  };
  for (const auto& [number, subsystem] : entries) {
    const std::string device = chars + "/" + number;
    ASSERT_EQ(mkdir(device.c_str(), 0700), 0);
    ASSERT_EQ(symlink(subsystem.c_str(), (device + "/subsystem").c_str()), 0);
  }
  ASSERT_EQ(mkdir((chars + "/166:0").c_str(), 0700), 0);  // no subsystem link

  struct Case {
    unsigned major, minor;
    bool serial;
  };
  for (const Case& c : {Case{188, 0, true}, Case{4, 64, true}, Case{10, 130, false}, Case{249, 0, false},
                        Case{1, 5, false}, Case{136, 9, false}, Case{166, 0, false},
                        Case{136, 0, true}, Case{143, 1048575, true},  // pty slaves: no entry
                        Case{135, 0, false}, Case{144, 0, false}, Case{188, 1, false},
                        Case{4, 0, false}, Case{4, 63, false}, Case{5, 0, false}, Case{5, 1, false},
                        Case{5, 2, false}}) {  // consoles, though of the tty subsystem
    EXPECT_EQ(IsSerialDeviceNumber(makedev(c.major, c.minor), root), c.serial) << c.major << ":" << c.minor;
  }
  std::filesystem::remove_all(root);

  // And the machine's own sysfs.
  PtyPair pty;
  struct stat info {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &info), 0);
  EXPECT_TRUE(IsSerialDeviceNumber(info.st_rdev, "/sys"));
  for (const char* refused : {"/dev/null", "/dev/console", "/dev/tty"}) {
    if (stat(refused, &info) == 0) {
      EXPECT_FALSE(IsSerialDeviceNumber(info.st_rdev, "/sys")) << refused;
    }
  }
}

TEST(SerialPortPosixTest, PathThatIsNoCharacterDeviceIsNeverOpened) {
  // A registered port name is outside input: a file or FIFO under it stays untouched.
  char dir[] = "/tmp/vantrel-port-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  const std::string fifo = std::string(dir) + "/fifo";
  { std::ofstream(file) << "keep"; }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SerialPort port;
  for (const std::string& path : {file, fifo, std::string(dir)}) {
    EXPECT_FALSE(port.Open(path, kBaud)) << path;
    EXPECT_EQ(port.LastError(), "Failed to open port " + path + " (Error: " + std::to_string(ENOTTY) + ")");
    EXPECT_FALSE(port.IsOpen());
  }
  const int holder = open(file.c_str(), O_RDONLY);
  EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << "the refused open left a lock behind";
  close(holder);
  std::string text;
  std::ifstream(file) >> text;
  EXPECT_EQ(text, "keep");
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(SerialPortPosixTest, NameWithoutSlashIsLookedUpInDev) {
  SerialPort port;
  // "null" is /dev/null: refused as no serial line; a name taken relative to
  // the working directory would be missing instead.
  EXPECT_FALSE(port.Open("null", kBaud));
  EXPECT_EQ(port.LastError(), "Failed to open port null (Error: " + std::to_string(ENOTTY) + ")");
  EXPECT_FALSE(port.Open("/nonexistent/ttyUSB0", kBaud));
  EXPECT_EQ(port.LastError(), "Failed to open port /nonexistent/ttyUSB0 (Error: 2)");
}

namespace {

// A child process in a session of its own whose controlling terminal is the
// pty's slave, as a login shell's; it lives until the object goes.
class TerminalSession {
 public:
  explicit TerminalSession(const std::string& slavePath) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      close(ready[0]);
      close(hold[1]);
      char ok = 0;
      if (setsid() >= 0) {
        const int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0) ok = 1;
      }
      (void)!write(ready[1], &ok, 1);
      char byte;
      (void)!read(hold[0], &byte, 1);  // until the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    started_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~TerminalSession() { End(); }
  bool Started() const { return started_; }
  void End() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool started_ = false;
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

}  // namespace

// Another session's terminal is no camera: opening it would read what its
// user types and leave it raw. It is refused untouched while the session
// lasts, and opens once nobody's terminal again.
TEST(SerialPortPosixTest, TerminalOfASessionIsNeverOpened) {
  PtyPair pty;
  termios cooked{};
  ASSERT_EQ(tcgetattr(pty.MasterFd(), &cooked), 0);
  cooked.c_iflag |= ICRNL;
  cooked.c_oflag |= OPOST;
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(tcsetattr(pty.MasterFd(), TCSANOW, &cooked), 0);
  ASSERT_EQ(tcgetattr(pty.MasterFd(), &cooked), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  TerminalSession session(pty.SlavePath());
  ASSERT_TRUE(session.Started());
  ASSERT_GE(inotify_add_watch(watch, pty.SlavePath().c_str(), IN_OPEN), 0);

  SerialPort port;
  EXPECT_FALSE(port.Open(pty.SlavePath(), kBaud));
  EXPECT_EQ(port.LastError(),
            "Failed to open port " + pty.SlavePath() + " (Error: " + std::to_string(ENOTTY) + ")");
  EXPECT_FALSE(SawOpen(watch)) << "the port opened the session's terminal";
  termios after{};
  ASSERT_EQ(tcgetattr(pty.MasterFd(), &after), 0);
  EXPECT_TRUE(SameSettings(cooked, after)) << "the session's terminal settings changed";
  std::string reason;
  EXPECT_TRUE(NamesExistingNonSerialFile(pty.SlavePath(), reason));
  EXPECT_EQ(reason, "is the terminal of a running session");

  session.End();
  EXPECT_TRUE(port.Open(pty.SlavePath(), kBaud)) << port.LastError();
  EXPECT_TRUE(SawOpen(watch)) << "the watch sees opens";
  EXPECT_FALSE(NamesExistingNonSerialFile(pty.SlavePath(), reason));
  close(watch);
}

// Field 7 of /proc/PID/stat, after a comm that may hold blanks, parentheses
// and digits, in the kernel's encoding of device numbers. A fake /proc tree
// stands for the machine's.
struct stat NodeOf(dev_t device) {
  struct stat node {};
  node.st_mode = S_IFCHR;
  node.st_rdev = device;
  return node;
}

TEST(SerialPortPosixTest, ControllingTerminalsAreReadFromProcessStat) {
  char root[] = "/tmp/vantrel-proc-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const auto process = [&](const std::string& pid, const std::string& stat) {
    std::filesystem::create_directories(std::string(root) + "/" + pid);
    std::ofstream(std::string(root) + "/" + pid + "/stat") << stat;
  };
  // tty_nr = (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12)
  process("1", "1 (bash) S 0 1 1 34819 1 4194560 0 0");                   // 136:3
  process("20", "20 (a) R 1 2 3 34820 4) S 1 20 20 0 -1 4194560 0 0");    // comm "a) R 1 2 3 34820 4", no tty
  process("33", "33 (getty) S 1 33 33 1083436 33 4194560 0 0");            // 136:300
  process("40", "40 (sh) S 1 40 40 1089");                                  // 4:65, ttyS1
  process("41", "41 (broken");                                              // no fields
  process("thread-self", "1 (x) S 0 1 1 34821 1");                          // not a process
  for (const auto& [major, minor, used] : std::vector<std::tuple<unsigned, unsigned, bool>>{
           {136, 3, true}, {136, 300, true}, {4, 65, true}, {136, 4, false}, {136, 5, false},
           {137, 44, false}, {0, 0, false}}) {
    EXPECT_EQ(IsControllingTerminal(NodeOf(makedev(major, minor)), root), used) << major << ":" << minor;
  }
  std::filesystem::remove_all(root);
  // A /proc that cannot be read tells nothing: refused.
  EXPECT_TRUE(IsControllingTerminal(NodeOf(makedev(136, 5)), root));
  // The machine's own: a fresh pty is nobody's terminal.
  PtyPair pty;
  struct stat info {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &info), 0);
  EXPECT_FALSE(IsControllingTerminal(info, "/proc"));
}

// A pty of another devpts instance (a container's session) has the number of
// ours: a session whose open files show that number only on another file
// leaves our pty free; one that has ours open, or whose files cannot be
// read, does not.
TEST(SerialPortPosixTest, ATerminalOfTheSameNumberElsewhereLeavesThePortFree) {
  PtyPair pty;
  struct stat info {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &info), 0);
  char root[] = "/tmp/vantrel-proc-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const std::string twin = std::string(root) + "/twin";
  if (mknod(twin.c_str(), S_IFCHR | 0600, info.st_rdev) != 0) {
    std::filesystem::remove_all(root);
    GTEST_SKIP() << "cannot make device nodes here";
  }
  const unsigned major = major(info.st_rdev), minor = minor(info.st_rdev);
  const unsigned long long nr = (minor & 0xffu) | (major << 8) | (static_cast<unsigned long long>(minor & ~0xffu) << 12);
  const std::string process = std::string(root) + "/7";
  std::filesystem::create_directories(process + "/fd");
  std::ofstream(process + "/stat") << "7 (sh) S 1 7 7 " << nr << " 7 4194560 0 0";
  ASSERT_EQ(symlink(twin.c_str(), (process + "/fd/0").c_str()), 0);
  EXPECT_FALSE(IsControllingTerminal(info, root));
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), (process + "/fd/1").c_str()), 0);
  EXPECT_TRUE(IsControllingTerminal(info, root));
  std::filesystem::remove_all(process + "/fd");
  EXPECT_TRUE(IsControllingTerminal(info, root));
  std::filesystem::remove_all(root);
}

// The port checks and opens one inode: a symlink swapped between a pty and a
// regular file while ports open it never gets the file opened.
TEST(SerialPortPosixTest, PathSwappedDuringOpenNeverOpensAnotherFile) {
  char dir[] = "/tmp/vantrel-swap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  const std::string link = std::string(dir) + "/port";
  const std::string next = std::string(dir) + "/next";
  { std::ofstream(file) << "keep"; }
  PtyPair pty;
  ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);

  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    for (bool toFile = true; swapping; toFile = !toFile) {
      unlink(next.c_str());
      if (symlink((toFile ? file : pty.SlavePath()).c_str(), next.c_str()) == 0) {
        rename(next.c_str(), link.c_str());
      }
    }
  });
  const std::string refused = "Failed to open port " + link + " (Error: " + std::to_string(ENOTTY) + ")";
  SerialPort port;
  int opened = 0, wrong = 0;
  const auto start = Clock::now();
  for (int round = 0; round < 3000 && MsSince(start) < 20000; ++round) {
    if (port.Open(link, kBaud)) {
      ++opened;
    } else if (port.LastError() != refused) {
      ++wrong;
    }
  }
  swapping = false;
  swapper.join();
  port.Close();
  EXPECT_FALSE(SawOpen(watch)) << "the port opened the regular file";
  EXPECT_EQ(wrong, 0) << "an open ended otherwise than with the pty or error 25";
  EXPECT_GT(opened, 0);
  close(watch);
  std::filesystem::remove_all(dir);
}

// camera_sim: the simulated camera as a program, for end-to-end tests that
// run the service as a separate process (natively, or under Wine with a COM
// port linked to the pty). Runs until SIGTERM or SIGINT.

#include "tests/support/camera_simulator.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// The defaults in brackets repeat the initial values in Args; change both together.
const char kUsage[] =
    "usage: camera_sim [options]\n"
    "  --help, -h                 print this text and exit\n"
    "  --link <path>              symlink to the pty slave, removed on exit\n"
    "  --print-path               print the bare pty path as the first line\n"
    "  --probe on|off|404|307|silent   answer to the security probe (off)\n"
    "  --channel-up immediate|never|delay:<ms>   channel handshake (immediate)\n"
    "  --ping-interval <ms>       periodic pings (0: none)\n"
    "  --tls-cert <pem> --tls-key <pem>   TLS identity (default: generated)\n"
    "  --key-update-after <n>     TLS 1.3 KeyUpdate after the n-th answer (0: never)\n"
    "  --log <file>               one line per frame with a time stamp\n";

// The probe and channel-up values stay raw text here and are checked in main, after the whole
// command line has been read.
struct Args {
  std::string link, probe = "off", channelUp = "immediate", certFile, keyFile, logFile;
  bool printPath = false;
  bool help = false;
  int pingMs = 0;
  int keyUpdateAfter = 0;
};

// Accepts 0 to 3600000, which is one hour where the value is in milliseconds, and leaves out
// unchanged on failure. A number too large for long is clamped by strtol and then fails the upper
// bound.
bool ParseInt(const std::string& text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol would give 0 with end at the terminator, just as for
  // a valid number. For 12x, end stops at the x.
  if (text.empty() || *end != '\0' || value < 0 || value > 3600000) return false;
  out = static_cast<int>(value);
  return true;
}

// An empty path cannot be opened and gives false, while an empty file succeeds with empty text.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Returns an error text, empty on success.
std::string ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const bool hasValue = i + 1 < argc;
    // Moves i on to the value, so call it once per option and only when hasValue is true. The
    // value is taken as it stands, even if it looks like an option: --link --print-path makes a
    // link named --print-path.
    auto value = [&]() -> std::string { return argv[++i]; };
    if (name == "--help" || name == "-h") {
      args.help = true;
      // Arguments behind the help option are not looked at, but an error before it is still
      // reported.
      return "";
    } else if (name == "--print-path") {
      args.printPath = true;
    } else if (!hasValue) {
      // Comes after the options without a value, so that those may stand last. An unknown name in
      // last place ends up here too, hence the two causes in the message.
      return "missing value or unknown option: " + name;
    } else if (name == "--link") {
      args.link = value();
    } else if (name == "--probe") {
      args.probe = value();
    } else if (name == "--channel-up") {
      args.channelUp = value();
    } else if (name == "--ping-interval") {
      if (!ParseInt(value(), args.pingMs)) return "bad --ping-interval";
    } else if (name == "--key-update-after") {
      if (!ParseInt(value(), args.keyUpdateAfter)) return "bad --key-update-after";
    } else if (name == "--tls-cert") {
      args.certFile = value();
    } else if (name == "--tls-key") {
      args.keyFile = value();
    } else if (name == "--log") {
      args.logFile = value();
    } else {
      return "unknown option: " + name;
    }
  }
  return "";
}

// Leaves mode unset on failure, so the caller must not use it then.
bool ParseProbe(const std::string& text, CameraSimulator::ProbeMode& mode) {
  using Mode = CameraSimulator::ProbeMode;
  if (text == "on") mode = Mode::HttpsOn;
  else if (text == "off") mode = Mode::HttpsOff;
  else if (text == "404") mode = Mode::NotFound;
  else if (text == "307") mode = Mode::Redirect307;
  else if (text == "silent") mode = Mode::Silent;
  else return false;
  return true;
}

std::string Describe(const CameraSimulator::FrameRecord& frame) {
  static const char* const kTypes[] = {"ping", "pong", "new_channel", "close_channel",
                                       "channel_up", "channel_down"};
  std::ostringstream line;
  line << (frame.fromHost ? "rx" : "tx") << " ch=" << frame.channel
       << " len=" << frame.payloadLength;
  if (frame.channel == 0) {
    line << " ctrl=";
    // The table has entries for types 0 to 5; a higher type is written as its number instead of
    // reading past the end.
    if (frame.controlType < 6) line << kTypes[frame.controlType];
    else line << frame.controlType;
    // Types 2 to 5 act on a channel and name it, ping and pong do not, and only new_channel also
    // carries a port.
    if (frame.controlType >= 2 && frame.controlType <= 5) line << " channel=" << frame.controlChannel;
    if (frame.controlType == 2) line << " port=" << frame.targetPort;
  }
  return line.str();
}

}  // namespace

// Exit codes: 2 for a bad option or a file that cannot be opened, 1 when the link cannot be made,
// 0 after help or a stop signal. Options and files are checked before the simulator exists, so
// those early returns leave nothing to undo.
int main(int argc, char** argv) {
  Args args;
  const std::string error = ParseArgs(argc, argv, args);
  if (!error.empty()) {
    std::cerr << "camera_sim: " << error << "\n" << kUsage;
    return 2;
  }
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  CameraSimulatorOptions options;
  options.recordFrames = false;  // runs for as long as a test needs: keep no history
  options.tlsKeyUpdateAfterAnswers = args.keyUpdateAfter;
  // Either option alone leads to both reads, and the missing one fails on its empty path:
  // certificate and key must be given together.
  if (!args.certFile.empty() || !args.keyFile.empty()) {
    if (!ReadFile(args.certFile, options.tlsCertPem) || !ReadFile(args.keyFile, options.tlsKeyPem)) {
      std::cerr << "camera_sim: cannot read --tls-cert/--tls-key\n";
      return 2;
    }
  }
  CameraSimulator::ProbeMode probe;
  if (!ParseProbe(args.probe, probe)) {
    std::cerr << "camera_sim: bad --probe " << args.probe << "\n";
    return 2;
  }
  CameraSimulator::ChannelUp policy = CameraSimulator::ChannelUp::Immediately;
  int delayMs = 0;
  if (args.channelUp == "never") {
    policy = CameraSimulator::ChannelUp::Never;
  } else if (args.channelUp.rfind("delay:", 0) == 0) {
    policy = CameraSimulator::ChannelUp::AfterDelay;
    // The prefix delay: has 6 characters, so delay:250 gives 250, and delay: with nothing behind
    // it is refused as empty text.
    if (!ParseInt(args.channelUp.substr(6), delayMs)) {
      std::cerr << "camera_sim: bad --channel-up " << args.channelUp << "\n";
      return 2;
    }
  } else if (args.channelUp != "immediate") {
    std::cerr << "camera_sim: bad --channel-up " << args.channelUp << "\n";
    return 2;
  }

  std::ofstream log;
  if (!args.logFile.empty()) {
    // Appends, so the frames of earlier runs stay in the file, while the time stamps begin near
    // zero again in each run.
    log.open(args.logFile, std::ios::app);
    if (!log) {
      std::cerr << "camera_sim: cannot open --log " << args.logFile << "\n";
      return 2;
    }
  }

  // Block the stop signals before any thread exists, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask of the thread that creates them. Left unblocked, a stop signal would
  // end the process at once and leave the link behind.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  CameraSimulator sim(options);
  // Probe, channel policy, pings and observer are set before Start, so they hold from the first
  // frame on.
  sim.SetSecurityProbeMode(probe);
  sim.SetChannelUpPolicy(policy, delayMs);
  sim.SetAutoPing(args.pingMs);
  const auto start = std::chrono::steady_clock::now();
  if (log.is_open()) {
    // The observer refers to log, which is declared before sim and so is destroyed after it.
    sim.SetFrameObserver([&log, start](const CameraSimulator::FrameRecord& frame) {
      const double seconds =
          std::chrono::duration<double>(frame.at - start).count();
      char stamp[32];
      std::snprintf(stamp, sizeof(stamp), "%.6f", seconds);
      // Flushed per frame, so that a test can read the log while the program runs.
      log << stamp << " " << Describe(frame) << "\n" << std::flush;
    });
  }

  if (!args.link.empty()) {
    // lstat looks at the link itself; stat would follow it and fail on one whose pty is gone. If a
    // real file has the name, symlink fails and the program exits with 1.
    struct stat existing{};
    // Only a stale link of an earlier run is replaced, never a real file.
    if (lstat(args.link.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
      unlink(args.link.c_str());
    }
    if (symlink(sim.PortPath().c_str(), args.link.c_str()) != 0) {
      std::cerr << "camera_sim: cannot link " << args.link << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  sim.Start();
  if (args.printPath) {
    std::cout << sim.PortPath() << "\n";
  } else {
    std::cout << "pty: " << sim.PortPath() << "\n";
  }
  // Printed once the link exists and the simulator has started, so a parent process can wait for
  // this line. endl also flushes the path line, which would otherwise sit in the buffer of a pipe.
  std::cout << "ready" << std::endl;

  int signal = 0;
  // sigwait returns 0 once it has taken a stop signal; after an error the wait is repeated.
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  sim.Stop();
  if (!args.link.empty()) unlink(args.link.c_str());
  return 0;
}

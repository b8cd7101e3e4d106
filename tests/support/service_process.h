#pragma once
// Runs the service binary as a child process with its own working directory
// and collects its standard output and standard error.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class ServiceProcess {
 public:
  // Starts `executable` with argv[0] = `argv0` and `args`, inside `cwd`.
  ServiceProcess(const std::filesystem::path& executable, const std::string& argv0,
                 const std::vector<std::string>& args, const std::filesystem::path& cwd);
  ~ServiceProcess();  // kills the child when it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until standard output holds `text`; false on time-out or exit first.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // The exit status (0..255), or nullopt on time-out or death by a signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  void Signal(int signalNumber);

  std::string Stdout();
  std::string Stderr();

 private:
  void ReadOutput(int outFd, int errFd);
  bool WaitForText(const std::string& stream, const std::string& text,
                   std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int rawStatus_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputClosed_ = false;
};

// A TCP port that was free a moment ago.
int FreePort();

struct HttpReply {
  int status = 0;
  std::string headers;  // raw header block
  std::string body;
  std::string Header(const std::string& name) const;
};
// Plain GET over a fresh connection to 127.0.0.1; nullopt when no answer.
std::optional<HttpReply> HttpGet(int port, const std::string& target);
// Retries HttpGet until an answer or the time-out.
std::optional<HttpReply> HttpGetWhenUp(int port, const std::string& target,
                                       std::chrono::milliseconds timeout);

}  // namespace e2e

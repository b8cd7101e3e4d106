/*
 * Runs a program as a child process with stdout and stderr on pipes, and offers small loopback
 * HTTP helpers. A reader thread appends the child's output to two strings under a mutex and
 * notifies the waiters, which search the text collected since the start. The end of both pipes
 * sets a flag that ends those waits early. The destructor kills a child not yet reaped before it
 * joins the reader. The HTTP calls open a fresh socket for each request and share no state with
 * the process object.
 */
#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "tests/support/wait_until.h"

namespace e2e {

ServiceProcess::ServiceProcess(const std::filesystem::path& executable, const std::string& argv0,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& cwd) {
  // Everything the child needs is prepared before fork: it only calls
  // async-signal-safe functions afterwards.
  const std::string exe = executable.string();
  const std::string dir = cwd.string();
  std::vector<std::string> all{argv0};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so the new program keeps only descriptors 1 and 2
    // of the pipes.
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, the reader would never see end of file.
  close(out[1]);
  close(err[1]);
  reader_ = std::thread(&ServiceProcess::ReadOutput, this, out[0], err[0]);
}

ServiceProcess::~ServiceProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::ReadOutput(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe is not reported again while the
        // other stays open.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputClosed_ = true;
  changed_.notify_all();
}

bool ServiceProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText(out_, text, timeout);
}

bool ServiceProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForText(err_, text, timeout);
}

// `stream` is out_ or err_, passed by reference and read only with the mutex held. Closed output
// also ends the wait, so the text is searched once more to tell a match from an end without one.
bool ServiceProcess::WaitForText(const std::string& stream, const std::string& text,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stream.find(text) != std::string::npos || outputClosed_;
  }) && stream.find(text) != std::string::npos;
}

// Gives nullopt both on time-out and when a signal ended the child: exit code 3 gives 3, SIGKILL
// gives nullopt. Later calls reuse the kept status, as a reaped child cannot be waited for again.
std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const bool exited = test_support::WaitUntil(
      [&] {
        if (!reaped_ && waitpid(pid_, &rawStatus_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      timeout);
  if (!exited) return std::nullopt;
  // The output pipes close with the process (the service starts no children).
  {
    // Lets the reader store the last output before the caller looks at Stdout() or Stderr().
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return outputClosed_; });
  }
  if (!WIFEXITED(rawStatus_)) return std::nullopt;
  return WEXITSTATUS(rawStatus_);
}

void ServiceProcess::Signal(int signalNumber) {
  // Once the child is reaped, its pid may belong to another process.
  if (!reaped_) kill(pid_, signalNumber);
}

std::string ServiceProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ServiceProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

// Binds to port 0, for which the kernel picks an unused port, and reads the number back. The port
// is not reserved after the close.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Ignores case and returns the first match, or an empty string when there is none. The colon is
// compared too, so "Content" does not match "Content-Type". For "content-type" and the line
// "Content-Type: text/html", 13 characters and the space are skipped, which leaves "text/html".
std::string HttpReply::Header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(name) + ":";
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      size_t v = wanted.size();
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    start = end + 2;
  }
  return {};
}

std::optional<HttpReply> HttpGet(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // The request asks for Connection: close, so the end of the stream marks the end of the body;
    // an error or 10 s of silence ends the loop as well.
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headerEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(raw.c_str() + 9);
  const size_t firstLineEnd = raw.find("\r\n");
  reply.headers = raw.substr(firstLineEnd + 2, headerEnd - firstLineEnd - 2);
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

// Any parsed reply ends the wait, whatever its status, so a 503 counts as up.
std::optional<HttpReply> HttpGetWhenUp(int port, const std::string& target,
                                       std::chrono::milliseconds timeout) {
  std::optional<HttpReply> reply;
  // Each look opens a connection: look less often than the default.
  test_support::WaitUntil([&] { return (reply = HttpGet(port, target)).has_value(); }, timeout,
                          std::chrono::milliseconds(50));
  return reply;
}

}  // namespace e2e

// The connection limit against the process's open-file limit (POSIX).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

// Sets the soft open-file limit for the scope of a test.
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedOpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The lowest descriptor number above every open one.
int NextFreeAboveAll() {
  int highest = -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest + 1;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(WebDescriptorLimit, ConnectionLimitStaysBelowTheOpenFileLimit) {
  // Relative to what is open already: a test runner may pass descriptors on.
  const rlim_t base = static_cast<rlim_t>(NextFreeAboveAll());
  struct Case {
    std::size_t wanted;
    rlim_t openFiles;
    std::size_t expected;
  };
  std::vector<Case> cases = {
      {100000, base + 500, base + 468},  // the limit less the descriptors kept for the rest
      {10, base + 500, 10},
  };
  if (base < 40) cases.push_back({4096, 48, 24});  // too small to keep 32: half of it
  for (const Case& c : cases) {
    ScopedOpenFileLimit limit(c.openFiles);
    RunningApp server([&](WebApp& app) { app.SetMaxConnections(c.wanted); });
    EXPECT_EQ(server.App().ConnectionLimit(), c.expected) << c.wanted << " within " << c.openFiles;
  }
}

// Out of descriptors, a connection waits in the backlog; the acceptor
// neither spins nor stops, and serves it once descriptors are free again.
TEST(WebDescriptorLimit, RunningOutOfDescriptorsNeitherSpinsNorStops) {
  RunningApp server([](WebApp& app) {
    app.SetLogLevel(LogLevel::Error);
    app.Route("/get", [](const Request&, Response& res) { res.body = "get"; });
  });
  HttpClient served(server.Port());
  EXPECT_EQ(served.Get("/get").body(), "get");
  // A plain socket, made before the descriptors run out.
  const int waiting = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  std::vector<int> filler;
  {
    ScopedOpenFileLimit limit(NextFreeAboveAll() + 4);
    for (int fd; (fd = dup(0)) != -1;) filler.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(waiting, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.15) << "the acceptor spins";
    char byte = 0;
    EXPECT_EQ(recv(waiting, &byte, 1, MSG_DONTWAIT), -1) << "answered without a descriptor";
    EXPECT_EQ(served.Get("/get").body(), "get");
    for (int fd : filler) close(fd);
  }
  std::string answer;
  pollfd readable{waiting, POLLIN, 0};
  char chunk[512];
  while (poll(&readable, 1, 10000) == 1) {
    const ssize_t n = recv(waiting, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  close(waiting);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 3), "get");
  HttpClient later(server.Port());
  EXPECT_EQ(later.Get("/get").body(), "get");
}

}  // namespace
}  // namespace web::test

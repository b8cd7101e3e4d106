// The built service binary, started as a real process on a real port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "tests/core/core_test_util.h"
#include "tests/support/service_process.h"

namespace {

using namespace std::chrono_literals;
using coretest::ScratchDir;
using e2e::ServiceProcess;
namespace fs = std::filesystem;

// Runs the built binary and checks what can be seen from outside: output text, exit status, HTTP
// replies and the log file. One fixture starts the service in a scratch working folder, waits
// until it answers HTTP and stops it with a signal; its tests add a second instance, a taken port
// and a wrong option. The other fixture runs --help through a symlink with a chosen argv[0]. Final
// output is compared after WaitForExit, which also gives the pipes time to close.
const fs::path kBinary = VANTREL_BINARY;
constexpr auto kStartTimeout = 30s;
constexpr auto kExitTimeout = 30s;

// Searches from size - 2 to step over the final newline: for "a\nb\n" (4 characters) it finds
// index 1, and substr(2, 1) gives "b". Text without a final newline comes back marked, so a
// cut-off line cannot pass for the expected one.
std::string LastLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "<unterminated: " + text + ">";
  const size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     text.size() - (start == std::string::npos ? 0 : start + 1) - 1);
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ServiceProcess>(kBinary, kBinary.string(), args, cwd_.path());
  }
  // Starts on a free port and waits until HTTP is answered.
  std::unique_ptr<ServiceProcess> StartServing(int& port) {
    port = e2e::FreePort();
    auto service = Start({"--port", std::to_string(port)});
    // The port line alone does not prove that the server listens, since it is also printed when
    // the port turns out to be taken; hence the HTTP request after it. These are EXPECT checks
    // because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(service->WaitForStdout("HTTP Server Port: " + std::to_string(port) + "\n",
                                       kStartTimeout))
        << service->Stdout() << service->Stderr();
    EXPECT_TRUE(e2e::HttpGetWhenUp(port, "/", kStartTimeout)) << service->Stderr();
    return service;
  }
  void ExpectCleanStop(ServiceProcess& service, int signalNumber) {
    service.Signal(signalNumber);
    // Waiting comes before reading stdout, so the last line is really the last. Death by the
    // signal itself gives nullopt, which does not equal 0 and fails here.
    EXPECT_EQ(0, service.WaitForExit(kExitTimeout)) << service.Stderr();
    EXPECT_EQ("Service stopped.", LastLine(service.Stdout()));
  }
  // Fixture members outlive the locals of a test body, so the processes are destroyed before their
  // working folder object.
  ScratchDir cwd_;
};

TEST_F(ServiceE2ETest, ServesRefusesSecondInstanceAndStopsOnSigterm) {
  int port = 0;
  auto service = StartServing(port);
  // Position 0 means that the output begins with this text; later output is left open.
  EXPECT_EQ(0u, service->Stdout().find("TavikCameraService startup\nHTTP Server Port: " +
                                       std::to_string(port) + "\n"))
      << service->Stdout();

  const auto reply = e2e::HttpGet(port, "/no/such/path?x=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(404, reply->status);
  EXPECT_EQ("Tavik usbvideo controller", reply->Header("Server"));
  EXPECT_EQ("Not Found", reply->body);

  // The second instance gets a free port of its own, so its refusal comes from the instance guard
  // and not from a port clash. Its empty stdout shows that it gives up before the startup line.
  auto second = Start({"--port", std::to_string(e2e::FreePort())});
  EXPECT_EQ(255, second->WaitForExit(kExitTimeout));
  EXPECT_EQ("Vantrel is already running!\n", second->Stderr());
  EXPECT_EQ("", second->Stdout());

  // Started while the first instance still runs: --help must succeed without being stopped by the
  // guard.
  auto help = Start({"--help"});
  EXPECT_EQ(0, help->WaitForExit(kExitTimeout));
  EXPECT_EQ(0u, help->Stdout().find("Vantrel - USB Camera Control HTTP Service\n"));
  EXPECT_EQ("", help->Stderr());

  // The first instance is untouched by both.
  EXPECT_TRUE(e2e::HttpGet(port, "/"));
  ExpectCleanStop(*service, SIGTERM);

  // The guard is gone with the first instance.
  int nextPort = 0;
  auto next = StartServing(nextPort);
  ExpectCleanStop(*next, SIGINT);
}

TEST_F(ServiceE2ETest, DefaultPortIsAnnounced) {
  auto service = Start({});
  ASSERT_TRUE(service->WaitForStdout("HTTP Server Port: 17989\n", kStartTimeout))
      << service->Stdout() << service->Stderr();
  // 17989 may be taken on a shared machine: then the service ends by itself.
  // A signal must not come before the server is up, or it would not be caught.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Two outcomes are accepted: the service ended by itself with a server error, or it answers and
  // can be signalled. The 0ms wait only looks at the output collected so far, so each round checks
  // for the first outcome without blocking.
  for (;;) {
    if (service->WaitForStdout("Service stopped.\n", 0ms)) {
      EXPECT_EQ(0, service->WaitForExit(kExitTimeout));
      EXPECT_NE(std::string::npos, service->Stderr().find("\nServer error: ")) << service->Stderr();
      return;
    }
    const auto reply = e2e::HttpGet(17989, "/");
    // Whatever else holds the port may answer too, so the Server header must match before the loop
    // ends and the signal is sent.
    if (reply && reply->Header("Server") == "Tavik usbvideo controller") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service->Stderr();
    std::this_thread::sleep_for(50ms);
  }
  ExpectCleanStop(*service, SIGINT);
}

TEST_F(ServiceE2ETest, PortInUseIsAServerErrorAndAStop) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads back
  // below. Binding to all local addresses makes the port taken whichever one the service uses.
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(blocker, 1));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len));

  auto service = Start({"--port", std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(0, service->WaitForExit(kExitTimeout));
  // The blocker stays open until the service has exited; closed earlier, it could let the service
  // bind the port and keep running.
  close(blocker);
  EXPECT_NE(std::string::npos, service->Stderr().find("\nServer error: ")) << service->Stderr();
  EXPECT_EQ("Service stopped.", LastLine(service->Stdout()));
}

TEST_F(ServiceE2ETest, OptionErrorsExitWith255) {
  // The joined form is rejected as a whole, unlike the two separate arguments used in the other
  // tests. Empty stdout shows that options are checked before the startup line is printed.
  auto service = Start({"--port=80"});
  EXPECT_EQ(255, service->WaitForExit(kExitTimeout));
  EXPECT_EQ("Error: Unknown option '--port=80'\nUse --help for usage information\n",
            service->Stderr());
  EXPECT_EQ("", service->Stdout());
}

// The "logs" folder is looked up beside argv[0] as invoked; --help ends the run
// right after the log has started.
class LogsFolderTest : public ::testing::Test {
 protected:
  std::string RunHelp(const fs::path& link, const std::string& argv0) {
    fs::create_directories(link.parent_path());
    // A relative symlink target would be resolved from the link's own folder, so the binary's path
    // is made absolute first.
    fs::create_symlink(fs::absolute(kBinary), link);
    // The link decides what is executed, while argv0 is only what the program is told about its
    // name; the two are passed separately so that a test can vary the latter.
    ServiceProcess service(link, argv0, {"--help"}, cwd_.path());
    EXPECT_EQ(0, service.WaitForExit(kExitTimeout)) << service.Stderr();
    return service.Stdout();
  }
  ScratchDir cwd_;
};

TEST_F(LogsFolderTest, RelativeProgramPathLooksBesideIt) {
  const fs::path logs = cwd_.path() / "bin" / "logs";
  fs::create_directories(logs);
  { std::ofstream(logs / "tavik_diag.log") << "from an earlier run\n"; }
  const std::string out = RunHelp(cwd_.path() / "bin" / "vantrel", "bin/vantrel");
  EXPECT_EQ(0u, out.find("[Diag] log file: " + (logs / "tavik_diag.log").string() +
                         "\nVantrel - USB Camera Control HTTP Service\n"))
      << out;
  // The earlier text must be gone: starting the log empties an existing file, and a --help run
  // leaves nothing in it.
  EXPECT_EQ(0u, fs::file_size(logs / "tavik_diag.log"));
}

TEST_F(LogsFolderTest, BareProgramNameLooksInTheCurrentFolder) {
  fs::create_directories(cwd_.path() / "logs");
  // This name has no folder part, so the lookup falls back to the working folder, which RunHelp
  // sets to the scratch folder.
  const std::string out = RunHelp(cwd_.path() / "vantrel", "vantrel");
  EXPECT_EQ(0u, out.find("[Diag] log file: " + (cwd_.path() / "logs" / "tavik_diag.log").string() +
                         "\n"))
      << out;
  EXPECT_TRUE(fs::exists(cwd_.path() / "logs" / "tavik_diag.log"));
}

TEST_F(LogsFolderTest, PlainFileNamedLogsCountsAsMissing) {
  { std::ofstream(cwd_.path() / "logs") << "not a folder"; }
  const std::string out = RunHelp(cwd_.path() / "vantrel", "vantrel");
  EXPECT_EQ(0u, out.find("Vantrel - USB Camera Control HTTP Service\n")) << out;
  // Without a usable folder the run still succeeds, but no log file is announced.
  EXPECT_EQ(std::string::npos, out.find("[Diag]"));
}

}  // namespace

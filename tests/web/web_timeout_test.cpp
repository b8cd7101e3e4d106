// Time limits of HTTP connections, made short so that they can be waited out.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestLimit = 300ms;
constexpr auto kIdleLimit = 500ms;
// Far above the limits; only a server that ignores them gets near it.
constexpr auto kUpperBound = 5s;

void ShortLimits(WebApp& app) {
  Timeouts limits;
  limits.request = kRequestLimit;
  limits.idle = kIdleLimit;
  app.SetTimeouts(limits);
  app.Route("/get", [](const Request&, Response& res) { res.body = "get"; });
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(WebTimeouts, DefaultsAndInvalidLimits) {
  const Timeouts defaults;
  EXPECT_EQ(defaults.request, 30s);
  EXPECT_EQ(defaults.idle, 60s);
  EXPECT_EQ(defaults.write, 30s);
  EXPECT_EQ(defaults.webSocketWrite, 5s);
  WebApp app;
  Timeouts bad;
  bad.idle = 0ms;
  EXPECT_THROW(app.SetTimeouts(bad), std::invalid_argument);
  bad = Timeouts();
  bad.write = -1ms;
  EXPECT_THROW(app.SetTimeouts(bad), std::invalid_argument);
}

TEST(WebTimeouts, HalfARequestGets408AfterTheLimit) {
  RunningApp server(ShortLimits);
  HttpClient client(server.Port());
  const auto start = Clock::now();
  client.WriteRaw("GET /get HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto res = client.Read();
  const auto elapsed = Since(start);
  EXPECT_EQ(res.result_int(), 408);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_GE(elapsed, kRequestLimit);
  EXPECT_LT(elapsed, kUpperBound);
}

TEST(WebTimeouts, TrickledRequestCountsFromTheFirstByte) {
  RunningApp server(ShortLimits);
  HttpClient client(server.Port());
  // 21 bytes at one per 50 ms take over 1 s, far over the limit, while no
  // single gap comes near it. Short enough to end before the server stops
  // draining input after its answer.
  const std::string request = "GET /get HTTP/1.1\r\n\r\n";
  for (char byte : request) {
    try {
      client.WriteRaw(std::string(1, byte));
    } catch (const std::exception&) {
      break;  // the server may already have closed
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto res = client.Read();
  EXPECT_EQ(res.result_int(), 408);
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST(WebTimeouts, IdleKeepAliveConnectionIsClosedAfterTheLimit) {
  RunningApp server(ShortLimits);
  HttpClient idle(server.Port());
  // The idle time starts once the answer is written, after this point.
  const auto start = Clock::now();
  EXPECT_EQ(idle.Get("/get").body(), "get");
  EXPECT_TRUE(idle.ClosedByPeer());  // no bytes first: a plain close, no 408
  const auto elapsed = Since(start);
  EXPECT_GE(elapsed, kIdleLimit);
  EXPECT_LT(elapsed, kUpperBound);

  // A connection that never sends anything is idle as well.
  const auto silentStart = Clock::now();
  HttpClient silent(server.Port());
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_GE(Since(silentStart), kIdleLimit);

  HttpClient fresh(server.Port());
  EXPECT_EQ(fresh.Get("/get").body(), "get");
}

TEST(WebTimeouts, BusyKeepAliveConnectionStaysOpenBeyondTheIdleLimit) {
  RunningApp server(ShortLimits);
  HttpClient client(server.Port());
  const auto start = Clock::now();
  int requests = 0;
  while (Clock::now() - start < 3 * kIdleLimit) {
    ASSERT_EQ(client.Get("/get").body(), "get") << "request " << requests;
    ++requests;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(Since(start), 3 * kIdleLimit);
  EXPECT_EQ(client.Get("/get").body(), "get");
}

}  // namespace
}  // namespace web::test

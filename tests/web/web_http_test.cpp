// HTTP side of the web layer, over real loopback sockets.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "tests/web/web_test_support.h"

namespace web::test {
namespace {

namespace fs = std::filesystem;

// Route table for the test below. Handlers write recognisable bodies, so an answer shows which
// route produced it and what the handler received. A route registered without a MethodSet is
// expected to refuse POST with 405.
void SetupRoutes(WebApp& app) {
  app.SetServerName("Test server");
  app.Route("/get", [](const Request&, Response& res) { res.body = "get"; });
  app.Route("/post", [](const Request& req, Response& res) { res.body = "post:" + req.body; },
            MethodSet::Post);
  // The two flags are joined through their unsigned values, so one route answers both POST and PUT
  // while DELETE on the same path is still refused.
  app.Route("/multi", [](const Request& req, Response& res) { res.body = "multi:" + req.method; },
            static_cast<MethodSet>(static_cast<unsigned>(MethodSet::Post) |
                                   static_cast<unsigned>(MethodSet::Put)));
  app.Route("/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  // Assigning a new Response replaces the whole object, so the headers have to be set after it.
  // The two names differ only in case: the second call must overwrite the first, leaving a single
  // field with the value "two".
  app.Route("/created", [](const Request&, Response& res) {
    res = Response(201, "made");
    res.SetHeader("X-Test", "one");
    res.SetHeader("x-test", "two");
  });
  // Echoes the path rather than the target, which proves that the query is cut off first:
  // "/ctrl/set?a=1" comes back as "/ctrl/set".
  app.CatchAll([](const Request& req, Response& res) {
    res.body = "catch:" + req.method + " " + req.path;
  });
}

TEST(WebHttp, RoutesMethodsAndCatchAll) {
  RunningApp server(SetupRoutes);
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  };
  // A path that has a route but not for this method gives 405 and does not fall through to the
  // catch-all. Paths match exactly: "/get/" is not "/get" and reaches the catch-all. The throwing
  // handler comes last here, and the "/created" request after the loop shows that the connection
  // outlives the exception.
  const Case cases[] = {
      {http::verb::get, "/get", 200, "get"},
      {http::verb::post, "/get", 405, "Method Not Allowed"},
      {http::verb::post, "/post", 200, "post:data"},
      {http::verb::get, "/post", 405, "Method Not Allowed"},
      {http::verb::put, "/multi", 200, "multi:PUT"},
      {http::verb::delete_, "/multi", 405, "Method Not Allowed"},
      {http::verb::get, "/other", 200, "catch:GET /other"},
      {http::verb::post, "/other/x", 200, "catch:POST /other/x"},
      {http::verb::put, "/ctrl/set?a=1", 200, "catch:PUT /ctrl/set"},
      {http::verb::delete_, "/", 200, "catch:DELETE /"},
      {http::verb::get, "/get/", 200, "catch:GET /get/"},
      {http::verb::get, "/throw", 500, "Internal Server Error"},
  };
  HttpClient client(server.Port());  // one keep-alive connection for all
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    // Every POST carries four bytes of body, also the one refused with 405. The server has to
    // consume them, or the next request on this connection would start in the middle of "data".
    const auto res = client.Send(c.method, c.target, c.method == http::verb::post ? "data" : "");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::field::server], "Test server");
  }
  const auto res = client.Get("/created");
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res["X-Test"], "two");
  // Reading a field by name yields one value even when several exist, so the fields are counted to
  // catch a duplicate.
  EXPECT_EQ(std::distance(res.equal_range("X-Test").first, res.equal_range("X-Test").second), 1);
}

TEST(WebHttp, UnmatchedWithoutCatchAllIs404) {
  RunningApp server([](WebApp& app) {
    app.SetServerName("Plain");
    app.Route("/only", [](const Request&, Response& res) { res.body = "x"; });
  });
  HttpClient client(server.Port());
  // With no route for the path the answer is 404 for each method, not the 405 of a known path with
  // the wrong method.
  for (auto method : {http::verb::get, http::verb::post, http::verb::delete_}) {
    const auto res = client.Send(method, "/missing");
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "Not Found");
    EXPECT_EQ(res[http::field::server], "Plain");
  }
}

TEST(WebHttp, RequestFieldsAndQueryDecoding) {
  // Declared before the server, so both are destroyed after it and outlive the handler that holds
  // references to them.
  std::mutex mutex;
  std::optional<Request> seen;
  RunningApp server([&](WebApp& app) {
    app.CatchAll([&](const Request& req, Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      // Copies the request, since the checks run on the test's thread after the handler has
      // returned. The mutex covers the hand-over between the two threads.
      seen = req;
      res.body = "ok";
    });
  });
  HttpClient client(server.Port());
  // Each part covers one decoding rule: %20 and %2F in the path, "+" as a space, an empty value, a
  // key without "=", an encoded "=" and "&", and a repeated key.
  const std::string target = "/a%20b/c%2Fd?a=1%202&b=x+y&empty=&flag&enc%3Dk=v%26w&a=second";
  const auto res = client.Send(http::verb::post, target, "the body", {{"X-Custom", "Value"}});
  ASSERT_EQ(res.result_int(), 200);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, target);
  // The path is decoded, so %2F becomes a plain slash, while target and query keep the bytes as
  // sent.
  EXPECT_EQ(seen->path, "/a b/c/d");
  EXPECT_EQ(seen->query, "a=1%202&b=x+y&empty=&flag&enc%3Dk=v%26w&a=second");
  EXPECT_EQ(seen->body, "the body");
  ASSERT_NE(seen->Header("x-custom"), nullptr);
  EXPECT_EQ(*seen->Header("X-CUSTOM"), "Value");
  EXPECT_EQ(seen->Header("X-Absent"), nullptr);

  // The query must be split before it is decoded: "enc%3Dk=v%26w" is the key "enc=k" with the
  // value "v&w", which decoding first would tear apart. The first of two equal keys wins, so "a"
  // is "1 2" and not "second". A key without a value gives an empty string and an absent key gives
  // nullopt; "fla" makes sure that a prefix of "flag" does not match.
  const std::pair<std::string, std::optional<std::string>> queries[] = {
      {"a", "1 2"},     {"b", "x y"},     {"empty", ""},
      {"flag", ""},     {"enc=k", "v&w"}, {"missing", std::nullopt},
      {"fla", std::nullopt},
  };
  for (const auto& [key, value] : queries) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seen->Query(key), value);
  }
}

// HEAD runs the GET handler and sends only its headers, so Content-Length is the 12 of "twelve
// bytes" and the call counter reaches 1. OPTIONS is answered from the registered routes. Neither
// may reach the catch-all, so an unrouted path is 404 even though a catch-all exists.
TEST(WebHttp, HeadAndOptionsAreAnsweredByTheLayer) {
  std::atomic<int> catchAllCalls{0};
  std::atomic<int> getCalls{0};
  RunningApp server([&](WebApp& app) {
    app.Route("/get", [&](const Request&, Response& res) {
      ++getCalls;
      res.body = "twelve bytes";
    });
    app.Route("/multi", [](const Request&, Response&) {},
              static_cast<MethodSet>(static_cast<unsigned>(MethodSet::Post) |
                                     static_cast<unsigned>(MethodSet::Put)));
    app.CatchAll([&](const Request&, Response& res) {
      ++catchAllCalls;
      res.body = "catch";
    });
  });
  HttpClient client(server.Port());

  auto head = client.Send(http::verb::head, "/get");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "12");
  EXPECT_EQ(getCalls.load(), 1);

  head = client.Send(http::verb::head, "/elsewhere");
  EXPECT_EQ(head.result_int(), 404);

  struct OptionsCase {
    std::string target;
    int status;
    std::string allow;
  };
  // HEAD is listed for "/multi" although that route has no GET. The static path is answered
  // although this test sets no static directory, and "*" asks about the server as a whole.
  const OptionsCase options[] = {
      {"/get", 204, "OPTIONS, HEAD, GET"},
      {"/multi", 204, "OPTIONS, HEAD, POST, PUT"},
      {"/static/x.txt", 204, "OPTIONS, HEAD, GET"},
      {"*", 204, "OPTIONS, HEAD, GET, POST, PUT, DELETE, PATCH"},
      {"/elsewhere", 404, ""},
  };
  for (const auto& c : options) {
    SCOPED_TRACE(c.target);
    const auto res = client.Send(http::verb::options, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // A missing field reads as an empty string, which is what the 404 case expects.
    EXPECT_EQ(res[http::field::allow], c.allow);
  }
  // The connection is still in step after the bodiless answers.
  EXPECT_EQ(client.Get("/get").body(), "twelve bytes");
  EXPECT_EQ(catchAllCalls.load(), 0);
}

// Builds a folder tree for each case: "static" is the part to be served, and "secret.txt" lies
// beside it, where no request may reach. Each file's content names the file, so a body proves
// which one was read.
class WebStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name: ctest runs each case in a process of its own, side by
    // side, and under ThreadSanitizer their heaps (and so `this`) coincide.
    root_ = fs::temp_directory_path() / ("vantrel_web_static_" + std::to_string(std::random_device{}()) +
                                         "_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "static" / "sub");
    Write(root_ / "secret.txt", "secret");
    // One file for each known extension, and "blob" without one for the fallback type.
    for (const char* name : {"index.html", "style.css", "app.js", "data.json", "img.png",
                             "photo.jpg", "logo.svg", "favicon.ico", "notes.txt", "blob"}) {
      Write(root_ / "static" / name, std::string("content of ") + name);
    }
    Write(root_ / "static" / "sub" / "a.txt", "nested");
    // Making a symlink can fail for lack of rights or support. The error is recorded instead of
    // thrown, and the link case is then left out.
    std::error_code ec;
    fs::create_symlink(root_ / "secret.txt", root_ / "static" / "link.txt", ec);
    symlinkMade_ = !ec;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Binary mode keeps the bytes as given on every platform, so lengths and bodies compare exactly.
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
  bool symlinkMade_ = false;
};

TEST_F(WebStatic, ServesFilesWithContentTypes) {
  RunningApp server([&](WebApp& app) { app.SetStaticDirectory((root_ / "static").string()); });
  HttpClient client(server.Port());
  const std::pair<std::string, std::string> files[] = {
      {"index.html", "text/html"},        {"style.css", "text/css"},
      {"app.js", "application/javascript"}, {"data.json", "application/json"},
      {"img.png", "image/png"},           {"photo.jpg", "image/jpeg"},
      {"logo.svg", "image/svg+xml"},      {"favicon.ico", "image/x-icon"},
      {"notes.txt", "text/plain"},        {"blob", "application/octet-stream"},
  };
  for (const auto& [name, type] : files) {
    SCOPED_TRACE(name);
    const auto res = client.Get("/static/" + name);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], type);
    EXPECT_EQ(res.body(), "content of " + name);
  }
  EXPECT_EQ(client.Get("/static/sub/a.txt").body(), "nested");
  // An encoded slash works as a separator below the static prefix, which is why the escape
  // attempts in the next test also come in encoded forms.
  EXPECT_EQ(client.Get("/static/sub%2Fa.txt").body(), "nested");
  const auto head = client.Send(http::verb::head, "/static/index.html");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(std::string("content of index.html").size()));
  EXPECT_EQ(client.Send(http::verb::post, "/static/index.html").result_int(), 405);
}

// Requests that climb out with "..", name an absolute path, follow a link, or point at a directory
// or a missing file all get 404. The catch-all would answer 200, so the status also shows that a
// refused static path does not fall through to it.
TEST_F(WebStatic, NeverServesOutsideTheDirectory) {
  RunningApp server([&](WebApp& app) {
    app.SetStaticDirectory((root_ / "static").string());
    app.CatchAll([](const Request&, Response& res) { res.body = "catch"; });
  });
  // Joining a folder with an absolute path in std::filesystem drops the folder, so "/static/"
  // followed by the secret's full path would name the secret itself. The leading slash is ensured
  // because one target below replaces that character with %2f.
  std::string absolute = (root_ / "secret.txt").generic_string();
  if (absolute.front() != '/') absolute = "/" + absolute;  // "C:/..." on Windows
  // "/static/./index.html" names a file that exists and is still refused: a dot segment is enough
  // for a 404.
  std::vector<std::string> targets = {
      "/static/../secret.txt",       "/static/%2e%2e/secret.txt",
      "/static/%2E%2E%2Fsecret.txt", "/static/..%2fsecret.txt",
      "/static/sub/../../secret.txt", "/static/sub/%2e%2e/%2e%2e/secret.txt",
      "/static/..%5csecret.txt",     "/static/" + absolute,
      "/static/%2f" + absolute.substr(1), "/static/missing.txt",
      "/static/sub",                 "/static/",
      "/static/./index.html",
  };
  if (symlinkMade_) targets.push_back("/static/link.txt");
  HttpClient client(server.Port());
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto res = client.Get(target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body().find("secret"), std::string::npos);
  }
}

// All three requests arrive in one write and the first is the slowest, so a server that answered
// whichever finished first would break the order. The POST's three body bytes must be consumed
// exactly for "/third" to parse.
TEST(WebHttp, PipelinedRequestsAnswerInOrder) {
  RunningApp server([](WebApp& app) {
    app.CatchAll([](const Request& req, Response& res) {
      if (req.path == "/slow") std::this_thread::sleep_for(50ms);
      res.body = req.path;
    });
  });
  HttpClient client(server.Port());
  client.WriteRaw(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body(), "/slow");
  EXPECT_EQ(client.Read().body(), "/second");
  EXPECT_EQ(client.Read().body(), "/third");
}

// HTTP/1.0 closes by default when the client does not ask for keep-alive; HTTP/1.1 closes only on
// request. Both ways must end with the server closing the connection.
TEST(WebHttp, ConnectionCloseIsHonoured) {
  RunningApp server([](WebApp& app) { app.CatchAll([](const Request&, Response&) {}); });
  HttpClient http10(server.Port());
  http10.WriteRaw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.Read().result_int(), 200);
  EXPECT_TRUE(http10.ClosedByPeer());

  HttpClient closing(server.Port());
  const auto res = closing.Send(http::verb::get, "/", "", {{"Connection", "close"}});
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closing.ClosedByPeer());
}

TEST(WebHttp, LimitsAndMalformedRequests) {
  std::atomic<int> calls{0};
  RunningApp server([&](WebApp& app) {
    app.SetServerName("Limits");
    app.CatchAll([&](const Request&, Response&) { ++calls; });
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The oversized body declares 2000000 bytes but sends only 65536, so the 413 has to follow from
  // the declared length; waiting for the rest would never end.
  const Case cases[] = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                             std::string(64 * 1024, 'b'),
       413},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the server closes it after such an error.
    HttpClient client(server.Port());
    client.WriteRaw(c.request);
    const auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::server], "Limits");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // Checked before the accepted request below, which does reach the handler and raises the count.
  EXPECT_EQ(calls.load(), 0);
  // A body just within the limit is taken.
  HttpClient client(server.Port());
  EXPECT_EQ(client.Send(http::verb::post, "/", std::string(1024 * 1024, 'c')).result_int(), 200);
}

TEST(WebHttp, AllHandlersRunOnOneThread) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  // Collects the ids of the threads that handlers run on. One id after 4 clients x 20 rounds x 3
  // requests means that handlers share a single thread and need no locking among themselves.
  auto record = [&](const Request&, Response&) {
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  };
  RunningApp server([&](WebApp& app) {
    app.Route("/a", record);
    app.Route("/b", record, MethodSet::Post);
    app.CatchAll(record);
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      HttpClient client(server.Port());
      for (int n = 0; n < 20; ++n) {
        client.Get("/a");
        client.Send(http::verb::post, "/b", "x");
        client.Get("/c");
      }
    });
  }
  for (auto& t : clients) t.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ids.size(), 1u);
  // The one thread must also not be the test's own.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// While one handler blocks, connections are still accepted and requests read, but other handlers
// wait their turn. An answer that needs no handler gets through at once; "/fast" comes only after
// the release.
TEST(WebHttp, BlockingHandlerDoesNotStopAcceptsOrReads) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  RunningApp server([&](WebApp& app) {
    app.Route("/block", [&](const Request&, Response& res) {
      blocking = true;
      released.wait();
      res.body = "unblocked";
    });
    app.Route("/fast", [](const Request&, Response& res) { res.body = "fast"; });
  });
  HttpClient first(server.Port());
  // Written raw and not read yet: waiting for the answer here would block the test before it can
  // release the handler.
  first.WriteRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }, kWait));

  // A new connection is accepted and read: the layer's own answer comes back.
  HttpClient oversized(server.Port());
  oversized.WriteRaw("GET / HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(oversized.Read().result_int(), 431);

  HttpClient second(server.Port());
  auto answer = std::async(std::launch::async, [&] { return second.Get("/fast"); });
  // The time-out is the expected result: the request is sent, but its handler cannot start while
  // "/block" holds the handler thread.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.Read().body(), "unblocked");
  EXPECT_EQ(answer.get().body(), "fast");
}

// Stop is called on the thread that runs the handler, so it must not wait for that same handler to
// finish. The app is driven by hand here, so that the return of Run can be observed through the
// promise.
TEST(WebHttp, StopFromHandlerEndsRun) {
  WebApp app;
  app.SetPort(0);
  app.SetBindAddress("127.0.0.1");
  app.Route("/stop", [&](const Request&, Response& res) {
    app.Stop();
    res.body = "stopping";
  });
  std::promise<void> done;
  std::thread runner([&] {
    app.Run();
    done.set_value();
  });
  ASSERT_TRUE(app.WaitUntilListening(10000));
  {
    HttpClient client(app.BoundPort());
    client.WriteRaw("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The wait is bounded, so a Run that does not end shows as a failed expectation. Stopping from
  // outside then lets the join return.
  const bool ended = done.get_future().wait_for(10s) == std::future_status::ready;
  if (!ended) app.Stop();
  runner.join();
  EXPECT_TRUE(ended);
}

// Two threads stop the server at about the same time, so Stop has to bear repeated and overlapping
// calls.
TEST(WebHttp, StopFromAnotherThreadEndsRun) {
  RunningApp server([](WebApp& app) { app.CatchAll([](const Request&, Response&) {}); });
  HttpClient idle(server.Port());  // an open keep-alive connection does not hold up Stop
  // A completed request makes sure the connection is accepted and in keep-alive before the stop
  // begins.
  idle.Get("/");
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { server.App().Stop(); });
  server.Stop();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(idle.ClosedByPeer());
}

// A Stop that comes first must be remembered: if Run forgot it, this test would hang, as nothing
// else stops the app. The port still being 0 shows that it was never bound.
TEST(WebHttp, StopBeforeRunReturnsAtOnce) {
  WebApp app;
  app.SetPort(0);
  app.Stop();
  app.Run();  // returns without serving
  EXPECT_EQ(app.BoundPort(), 0);
}

// Has no expectation: it passes when the destructor copes with an app whose Run was never called.
TEST(WebHttp, DestroyedWithoutRunIsClean) {
  WebApp app;
  app.Route("/x", [](const Request&, Response&) {});
}

TEST(WebHttp, PortInUseMakesRunThrow) {
  RunningApp first([](WebApp&) {});
  WebApp second;
  second.SetBindAddress("127.0.0.1");
  second.SetPort(first.Port());
  std::string message;
  try {
    second.Run();
  } catch (const std::exception& e) {
    message = e.what();
  }
  // The error must name the port. If nothing was thrown, the message is empty and the search fails
  // too.
  EXPECT_NE(message.find(std::to_string(first.Port())), std::string::npos) << message;
  EXPECT_FALSE(second.WaitUntilListening(0));
}

}  // namespace
}  // namespace web::test

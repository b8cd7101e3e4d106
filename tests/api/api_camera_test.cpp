// Camera answers end to end: the panel's request goes through the catch-all
// and the dispatcher over a pty to the camera simulator, plain and over TLS,
// and the answer reaches every WebSocket client as its event.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/base64.h"
#include "tests/api/api_test_support.h"
#include "tests/support/camera_simulator.h"

namespace {

using namespace api_test;

// The bool parameter picks the link: false runs each test over plain "http", true over "https",
// with the same expectations for both.
class CameraAnswerTest : public ::testing::TestWithParam<bool> {
 protected:
  CameraAnswerTest() {
    simulator_.Start();
    ServiceOptions options;
    // The service is given the simulator's own port, so the simulator has to be running before the
    // options are filled in.
    options.serialPort = simulator_.PortPath();
    options.scheme = GetParam() ? "https" : "http";
    service_ = std::make_unique<ApiService>(options);
    // Until the channel is up a send may be answered with 203 instead of the camera's answer, so
    // no test body starts before it.
    EXPECT_TRUE(test_support::WaitUntil([&] { return simulator_.ChannelIsUp(); }, 10s));
    a_ = service_->Connect();
    b_ = service_->Connect();
  }
  // The clients go first, then the service. With the service gone nothing can send another frame,
  // so the check for unexpected frames sees the final state.
  ~CameraAnswerTest() override {
    a_.reset();
    b_.reset();
    service_.reset();
    EXPECT_TRUE(simulator_.UnexpectedFrames().empty());
  }

  // Queues the path as the panel does and returns the event each client got.
  void ExpectEventOnBoth(const std::string& target, const std::string& event) {
    SCOPED_TRACE(target);
    const auto reply = service_->Get(target);
    // The HTTP reply only confirms queuing; the camera's answer comes later, as the event. One
    // event is read per client and call, so a duplicate would turn up as a mismatch in the next
    // call.
    EXPECT_EQ(reply.body(), R"({"queued":true,"success":true})");
    EXPECT_EQ(ApiService::ReceiveSkippingMarkers(*a_).data, event);
    EXPECT_EQ(ApiService::ReceiveSkippingMarkers(*b_).data, event);
  }

  TestLog log_;
  CameraSimulator simulator_;
  std::unique_ptr<ApiService> service_;
  std::unique_ptr<WsClient> a_;
  std::unique_ptr<WsClient> b_;
};

TEST_P(CameraAnswerTest, AnswersReachEveryClient) {
  simulator_.SetResponse("/ctrl/get?k=iso",
                         CameraSimulator::MakeAnswer(200, "OK", "application/json",
                                                     R"({"code":0,"key":"iso","value":"800"})"));
  ExpectEventOnBoth("/ctrl/get?k=iso",
                    R"({"body":"{\"code\":0,\"key\":\"iso\",\"value\":\"800\"}","code":200,)"
                    R"("content_type":"application/json","error":"","ok":true,)"
                    R"("path":"/ctrl/get?k=iso","type":"serial_raw_response"})");

  simulator_.SetThumbnailSize(3001);
  // 3001 is 3 * 1000 + 1, so the Base64 text ends in "==" and covers the padding case too.
  const std::string jpeg = CameraSimulator::FakeJpeg("/app_data/thm_7.jpg", 3001);
  ExpectEventOnBoth("/app_data/thm_7.jpg",
                    R"({"body_b64":")" + Base64Encode(jpeg) +
                        R"(","body_bytes":3001,"body_encoding":"base64","code":200,)"
                        R"("content_type":"image/jpeg","error":"","ok":true,)"
                        R"("path":"/app_data/thm_7.jpg","type":"serial_raw_response"})");

  // Bytes that are not UTF-8 still reach the panel, as U+FFFD, and the
  // reader thread goes on.
  simulator_.SetResponse("/ctrl/get?k=raw",
                         CameraSimulator::MakeAnswer(404, "Not Found", "text/plain", "\xff\xfe!"));
  // 0xff and 0xfe each become one U+FFFD (ef bf bd) and "!" stays. Any body with status 404 is
  // still delivered, with "ok" false and the error "HTTP 404".
  ExpectEventOnBoth("/ctrl/get?k=raw",
                    "{\"body\":\"\xef\xbf\xbd\xef\xbf\xbd!\",\"code\":404,"
                    "\"content_type\":\"text/plain\",\"error\":\"HTTP 404\",\"ok\":false,"
                    "\"path\":\"/ctrl/get?k=raw\",\"type\":\"serial_raw_response\"}");
  ExpectEventOnBoth("/ctrl/get?k=iso",
                    R"({"body":"{\"code\":0,\"key\":\"iso\",\"value\":\"800\"}","code":200,)"
                    R"("content_type":"application/json","error":"","ok":true,)"
                    R"("path":"/ctrl/get?k=iso","type":"serial_raw_response"})");
}

TEST_P(CameraAnswerTest, SerialQueryReachesTheCameraUnlessItsPathIsUnsafe) {
  // %0D%0A decodes to a line break inside the path. The request count of exactly one below also
  // shows that this path never went out to the camera.
  EXPECT_EQ(service_->Get("/usbvideoctrl?action=serial_query&path=%2Fctrl%0D%0Ax").result_int(),
            400);
  // The "?" and "=" of the camera path are escaped so that they stay inside the "path" value; it
  // decodes to "/ctrl/get?k=wb".
  EXPECT_EQ(service_->Get("/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fget%3Fk%3Dwb")
                .body(),
            R"({"queued":true,"success":true})");
  ASSERT_TRUE(simulator_.WaitForRequests(1, std::chrono::seconds(10)));
  const auto requests = simulator_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ctrl/get?k=wb");
  EXPECT_EQ(requests[0].tls, GetParam());
  // No response is set for k=wb, so only the arrival of some event is checked, not its text.
  EXPECT_FALSE(ApiService::ReceiveSkippingMarkers(*a_).data.empty());
}

INSTANTIATE_TEST_SUITE_P(Link, CameraAnswerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace

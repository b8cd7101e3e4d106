// The TLS channel on its own against an in-process TLS server: the test's
// hooks carry every byte between them on the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bridge/tls_channel.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/tls_test_server.h"

namespace {

using namespace bridge_test;

// One Send can finish a whole handshake on one thread: the channel's write hook feeds the server
// and at once hands back the server's answer. Application data needs one step more, since it stays
// in the channel as ciphertext until Pump decrypts it and calls the plaintext hook.
class TlsChannelTest : public BridgeLogTest {
 protected:
  TlsChannelTest() : BridgeLogTest("vantrel_tls_channel") {}

  // The server's records reach the channel as data frames would.
  void DeliverServerRecords() {
    // A failed ASSERT leaves just this helper, so the test or hook that called it runs on.
    const std::vector<uint8_t> records = server_.TakeCiphertext();
    size_t total = 0;
    ASSERT_TRUE(channel_.AcceptCiphertext(records.data(), records.size(), total));
  }

  bool Send(const std::string& text, std::string& error) {
    return channel_.Send(endpoint_, text, 300, error);
  }

  TlsTestServer server_;
  std::atomic<bool> alive_{true};
  std::string plaintext_;
  int done_ = 0;
  int broken_ = 0;
  CameraEndpoint endpoint_{CameraScheme::Https, "camera.local", 443, false};
  // Declared last because its hooks use the members above: those are built before the channel and
  // destroyed after it.
  TlsChannel channel_{TlsChannel::Hooks{
      [this](const uint8_t* data, size_t size) {
        // With the link down the bytes go nowhere and nothing comes back.
        if (!alive_) return true;
        server_.FeedCiphertext(data, size);
        // AcceptCiphertext is entered here while the channel's own Send is still on the stack, so
        // the channel has to take input in the middle of a write.
        DeliverServerRecords();
        return true;
      },
      [this] { return alive_.load(); },
      [this](const uint8_t* data, size_t size) {
        plaintext_.append(reinterpret_cast<const char*>(data), size);
        return true;
      },
      [this] { ++done_; },
      [this] { ++broken_; }}};
};

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(TlsChannelTest, OneHandshakeThenRequestsAndAnswersBothWays) {
  std::string error;
  for (const std::string request : {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"}) {
    ASSERT_TRUE(Send(request, error)) << error;
    EXPECT_EQ(Text(server_.TakePlaintext()), request);
    ASSERT_TRUE(server_.Send("answer to " + request));
    DeliverServerRecords();
    channel_.Pump();
    EXPECT_EQ(plaintext_, "answer to " + request);
    plaintext_.clear();
  }
  EXPECT_TRUE(channel_.Established());
  // Two requests but one start event: the second Send reused the session.
  EXPECT_EQ(EventsNamed("tls_handshake_start").size(), 1u);
  EXPECT_EQ(done_, 2);

  // The first Reset has a session to drop and returns true, the second has none and returns false.
  // Neither counts as a break.
  EXPECT_TRUE(channel_.Reset());
  EXPECT_FALSE(channel_.Established());
  EXPECT_FALSE(channel_.Reset());
  EXPECT_EQ(broken_, 0);
}

// The pump cannot write: the session's KeyUpdate waits for the next Send.
TEST_F(TlsChannelTest, KeyUpdateIsAnsweredWithTheNextSend) {
  std::string error;
  ASSERT_TRUE(Send("first", error)) << error;
  // KeyUpdate exists only in TLS 1.3, so on an older protocol the rest would prove nothing.
  ASSERT_EQ(server_.ProtocolVersion(), "TLSv1.3");
  ASSERT_TRUE(server_.RequestKeyUpdate()) << server_.LastError();
  ASSERT_TRUE(server_.Send("after the update"));
  DeliverServerRecords();
  channel_.Pump();
  EXPECT_EQ(plaintext_, "after the update");
  EXPECT_EQ(broken_, 0);
  // Throws away "first", so that the comparison below sees the second request alone.
  server_.TakePlaintext();
  ASSERT_TRUE(Send("second", error)) << error;
  EXPECT_EQ(Text(server_.TakePlaintext()), "second") << server_.LastError();
  EXPECT_TRUE(EventsNamed("tls_decrypt_failed").empty());
}

TEST_F(TlsChannelTest, LinkDownEndsTheHandshakeAndCiphertextIsBounded) {
  alive_ = false;
  std::string error;
  // The write hook still reports success while the link is down, which is why the error names the
  // read and not the write.
  EXPECT_FALSE(Send("GET / HTTP/1.1\r\n\r\n", error));
  EXPECT_EQ(error, "TLS handshake transport read failed");
  EXPECT_FALSE(channel_.Established());
  EXPECT_EQ(EventsNamed("https_session_ensure_failed").size(), 1u);

  const std::vector<uint8_t> chunk(0x10000, 0x17);
  size_t total = 0;
  for (size_t i = 0; i < TlsChannel::kMaxRawInputBytes / chunk.size(); ++i) {
    ASSERT_TRUE(channel_.AcceptCiphertext(chunk.data(), chunk.size(), total));
  }
  // Exact equality holds only while the limit is a multiple of the 64 KiB chunk.
  EXPECT_EQ(channel_.RawInputSize(), TlsChannel::kMaxRawInputBytes);
  // One byte too many is refused, total tells the size it would have reached, and the buffered
  // input is dropped as a whole instead of being cut at the limit.
  EXPECT_FALSE(channel_.AcceptCiphertext(chunk.data(), 1, total));
  EXPECT_EQ(total, TlsChannel::kMaxRawInputBytes + 1);
  EXPECT_EQ(channel_.RawInputSize(), 0u);
}

}  // namespace

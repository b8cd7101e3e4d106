// The answer path on its own, fed bytes directly: assembly from any split,
// pairing with the path queue, the probe's capture, and the drops at its bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/response_assembler.h"
#include "tests/support/answer_parse_reference.h"
#include "tests/support/bridge_test_helpers.h"
#include "tests/support/camera_simulator.h"

namespace {

using namespace bridge_test;

// Holds copies of what the assembler reports, so that a drop can still be checked after the
// callback that received it has returned.
struct Drop {
  std::string event;
  std::string fields;
};

class ResponseAssemblerTest : public BridgeLogTest {
 protected:
  ResponseAssemblerTest() : BridgeLogTest("vantrel_assembler") {
    assembler_.SetResponseCallback([this](CameraHttpResponse&& answer) {
      delivered_.push_back(std::move(answer));
    });
  }

  // Parsing runs only when Append says it kept the bytes. After a refusal the buffer has been
  // emptied and there is nothing to parse.
  void Feed(const std::string& bytes) {
    if (assembler_.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
      assembler_.ProcessPlaintext();
    }
  }

  // Both vectors are declared ahead of assembler_, so they are built before it and destroyed after
  // it. Its callbacks write into them through this, and the order must stay that way.
  std::vector<Drop> drops_;
  std::vector<CameraHttpResponse> delivered_;
  ResponseAssembler assembler_{[this](const char* event, const std::string& fields) {
    drops_.push_back({event, fields});
  }};
};

TEST_F(ResponseAssemblerTest, AnswersFromAnySplitArePairedAndTheProbeTakesItsOwn) {
  const std::string iso = JsonAnswer(R"({"key":"iso","value":"400"})");
  const std::string probe = JsonAnswer(R"({"code":0,"data":[]})");
  const std::string image = CameraSimulator::MakeAnswer(200, "OK", "image/jpeg", "\xFF\xD8\xFF\xD9");
  const std::string stream = iso + probe + image;
  // The bound is inclusive: split 0 feeds nothing and then the whole stream, and the last split
  // feeds the whole stream and then nothing.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    delivered_.clear();
    assembler_.ClearQueue();
    // A request whose answer never came stands in front of the thumbnail.
    for (const char* path : {"/ctrl/get?k=iso", ResponseAssembler::kProbePath, "/ctrl/get?k=wb",
                             "/app_data/thm_001.jpg"}) {
      // The id is 0 for all four entries, because delivered_ was just cleared and nothing has been
      // fed yet. This test tells entries apart by path alone.
      ASSERT_EQ(assembler_.Enqueue({delivered_.size(), path}), 0);
    }
    assembler_.ArmProbe();
    Feed(stream.substr(0, split));
    Feed(stream.substr(split));

    CameraHttpResponse reply;
    // Three answers went in and two reach delivered_; the middle one is held here instead, and
    // taking it disarms the probe.
    ASSERT_TRUE(assembler_.TakeProbeReply(reply));
    EXPECT_EQ(reply.path, ResponseAssembler::kProbePath);
    EXPECT_FALSE(assembler_.ProbeArmed());
    ASSERT_EQ(delivered_.size(), 2u);
    EXPECT_EQ(delivered_[0].path, "/ctrl/get?k=iso");
    EXPECT_EQ(delivered_[0].status, 200);
    // The image answer skips "/ctrl/get?k=wb" and discards it, which is why four queued paths and
    // three answers still leave an empty queue.
    EXPECT_EQ(delivered_[1].path, "/app_data/thm_001.jpg");
    EXPECT_EQ(delivered_[1].contentType, "image/jpeg");
    EXPECT_EQ(delivered_[1].body, "\xFF\xD8\xFF\xD9");
    EXPECT_EQ(assembler_.QueueSize(), 0u);
    EXPECT_EQ(assembler_.PlaintextSize(), 0u);
  }
  EXPECT_TRUE(drops_.empty());
}

// A search that resumes where the last read's stopped must find what a
// search from the start finds, also for a marker or header end that
// straddles two reads at any position, and when a later read brings an
// earlier-ranked marker (CR LF before LF-only).
TEST_F(ResponseAssemblerTest, EndMarkersSplitOverReadsAnywhereAreFoundAsFromTheStart) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = JsonAnswer(R"({"key":"iso","value":"400"})");
  struct Case {
    const char* name;
    std::string stream;
    size_t answers;  // in one piece
  };
  // Several bodies hold bytes that look like an end. In the first case the one-byte chunk "0"
  // yields "\r\n0\r\n" with no blank line behind it, so the body goes on. In the third, the
  // five-byte chunk "x\n0\n\n" contains a whole LF-only marker.
  const std::vector<Case> cases = {
      {"crlf marker", chunkedHead + "3\r\nabc\r\n1\r\n0\r\n0\r\n\r\n" + next, 2},
      {"lf marker", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\nHTTP/1.1 200 OK\n\n", 2},
      {"lf marker before a crlf one", chunkedHead + "5\r\nx\n0\n\n\r\n0\r\n\r\n" + next, 2},
      {"lf header end, crlf one later", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\r\n\r\n\r\n0\r\n\r\n", 1},
      {"content length behind an lf header", "HTTP/1.1 200 OK\nContent-Length: 6\n\nab\r\n\r\n" + next, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> feeds;
    std::vector<std::string> bytes;
    for (char byte : c.stream) bytes.emplace_back(1, byte);
    feeds.push_back(bytes);
    for (size_t split = 0; split <= c.stream.size(); ++split) {
      feeds.push_back({c.stream.substr(0, split), c.stream.substr(split)});
    }
    for (const auto& pieces : feeds) {
      SCOPED_TRACE(pieces.size() == 2 ? "split at " + std::to_string(pieces[0].size()) : "byte by byte");
      delivered_.clear();
      // A split may leave unparsed bytes behind, and they would otherwise run into the next feed.
      assembler_.ClearPlaintext();
      for (const std::string& piece : pieces) Feed(piece);
      // The reference gets the same pieces, not the joined stream, since where a read ends can
      // decide which marker is seen first.
      const std::vector<CameraHttpResponse> expected = answer_reference::ParsedFromTheStart(pieces);
      ASSERT_EQ(delivered_.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(delivered_[i].status, expected[i].status);
        EXPECT_EQ(delivered_[i].contentType, expected[i].contentType);
        EXPECT_EQ(delivered_[i].body, expected[i].body);
      }
    }
    delivered_.clear();
    assembler_.ClearPlaintext();
    // The fixed count checks the result without the reference, so a mistake shared by both parsers
    // would still show.
    Feed(c.stream);
    EXPECT_EQ(delivered_.size(), c.answers);
    EXPECT_EQ(assembler_.PlaintextSize(), 0u);
  }
  EXPECT_TRUE(drops_.empty());
}

TEST_F(ResponseAssemblerTest, BuffersPastTheirBoundAreDroppedAndReported) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit length can hold.
  Feed("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n{}");
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(drops_[0].event, "response_content_length_invalid");
  EXPECT_EQ(drops_[0].fields, " action=clear_and_reconnect");
  EXPECT_EQ(assembler_.PlaintextSize(), 0u);

  const std::string head = "HTTP/1.1 200 OK\r\nX-Never-Ends: ";  // no header end ever
  const std::string rest(ResponseAssembler::kMaxPlaintextBytes - head.size(), 'x');
  Feed(head);
  Feed(rest);  // exactly the bound is kept
  EXPECT_EQ(assembler_.PlaintextSize(), ResponseAssembler::kMaxPlaintextBytes);
  EXPECT_EQ(drops_.size(), 1u);
  // The reported size counts the byte that did not fit: 67108864 held plus 1 gives 67108865. The
  // whole buffer goes, not just the new byte.
  Feed("y");
  ASSERT_EQ(drops_.size(), 2u);
  EXPECT_EQ(drops_[1].event, "plaintext_buffer_overflow");
  EXPECT_EQ(drops_[1].fields, " bytes=67108865 max_bytes=67108864 action=clear_and_reconnect");
  EXPECT_EQ(assembler_.PlaintextSize(), 0u);
  EXPECT_TRUE(delivered_.empty());
}

}  // namespace

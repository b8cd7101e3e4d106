/*
 * Tests a framing format in which a 4-byte header, payload length then channel, both big-endian,
 * precedes the payload, and channel 0 carries control messages. The builders are compared byte for
 * byte with fixed frames, and the parser is run over a mixed stream cut at every position.
 * ParseLinkFrame returns the bytes used, or 0 while the frame is incomplete. Its payload points
 * into the input, so Reassembler copies each frame before consuming its bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "bridge/byte_buffer.h"
#include "bridge/link_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// build has its channel and port already bound, so one loop can try every builder with any
// capacity. It returns the number of bytes written, or 0 if they do not fit.
struct BuilderCase {
  const char* name;
  std::function<int(uint8_t*, size_t)> build;
  Bytes expected;
};

// The length field leaves out the header: a new-channel frame is 10 bytes but says 6, for type,
// channel and port. Port 443 is 0x01BB, so it ends in 01 BB. Channel 0x12345 is cut to 0x2345. The
// data rows expect the header alone, since the payload is not written by this call.
std::vector<BuilderCase> BuilderCases() {
  return {
      {"pong", [](uint8_t* b, size_t c) { return BuildPongFrame(b, c); }, {0x00, 0x02, 0x00, 0x00, 0x00, 0x01}},
      {"new channel port 80",
       [](uint8_t* b, size_t c) { return BuildNewChannelFrame(b, c, 1, 80); },
       {0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x50}},
      {"new channel port 443",
       [](uint8_t* b, size_t c) { return BuildNewChannelFrame(b, c, 1, 443); },
       {0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x01, 0xBB}},
      {"new channel keeps the low 16 bits of the channel",
       [](uint8_t* b, size_t c) { return BuildNewChannelFrame(b, c, 0x12345, 0xFFFF); },
       {0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x23, 0x45, 0xFF, 0xFF}},
      {"close channel",
       [](uint8_t* b, size_t c) { return BuildCloseChannelFrame(b, c, 1); },
       {0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01}},
      {"data header of 1024 bytes",
       [](uint8_t* b, size_t c) { return WriteDataFrameHeader(b, c, 1, 1024); },
       {0x04, 0x00, 0x00, 0x01}},
      {"data header of 65535 bytes on channel 0x0203",
       [](uint8_t* b, size_t c) { return WriteDataFrameHeader(b, c, 0x0203, 0xFFFF); },
       {0xFF, 0xFF, 0x02, 0x03}},
  };
}

TEST(LinkFrameBuilders, WriteExactBytesAndRefuseShortCapacity) {
  for (const BuilderCase& c : BuilderCases()) {
    SCOPED_TRACE(c.name);
    Bytes exact(c.expected.size(), 0xEE);
    ASSERT_EQ(c.build(exact.data(), exact.size()), static_cast<int>(c.expected.size()));
    EXPECT_EQ(exact, c.expected);

    Bytes roomy(64, 0xEE);
    ASSERT_EQ(c.build(roomy.data(), roomy.size()), static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + static_cast<std::ptrdiff_t>(c.expected.size())), c.expected);
    EXPECT_EQ(roomy[c.expected.size()], 0xEE) << "wrote past the frame";

    // A refused build must leave the buffer untouched, not half written. The buffer keeps the full
    // frame size while only the stated capacity shrinks, so a stray write lands inside it and
    // shows up in the comparison.
    for (size_t capacity = 0; capacity < c.expected.size(); ++capacity) {
      Bytes small(c.expected.size(), 0xEE);
      EXPECT_EQ(c.build(small.data(), capacity), 0) << "capacity " << capacity;
      EXPECT_EQ(small, Bytes(c.expected.size(), 0xEE)) << "capacity " << capacity;
    }
  }
}

TEST(LinkFrameHeader, ReadsBigEndianLengthAndChannel) {
  // All four bytes differ, so a swapped byte order or swapped fields cannot give the expected
  // values.
  const uint8_t header[4] = {0x12, 0x34, 0xAB, 0xCD};
  uint16_t length = 0;
  uint16_t channel = 0;
  EXPECT_EQ(ReadLinkFrameHeader(header, sizeof(header), length, channel), 4);
  EXPECT_EQ(length, 0x1234);
  EXPECT_EQ(channel, 0xABCD);
}

// What a decoded frame says, with the payload copied out of the buffer.
struct Decoded {
  uint16_t payloadLength;
  uint16_t channel;
  uint16_t controlType;
  uint16_t controlChannel;
  uint16_t targetPort;
  Bytes payload;
  bool operator==(const Decoded& o) const {
    return payloadLength == o.payloadLength && channel == o.channel && controlType == o.controlType &&
           controlChannel == o.controlChannel && targetPort == o.targetPort && payload == o.payload;
  }
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{len=" << d.payloadLength << " ch=" << d.channel << " type=" << d.controlType
            << " cch=" << d.controlChannel << " port=" << d.targetPort << " payload=" << d.payload.size()
            << "}";
}

// Copies only the fields that belong to the kind of frame and leaves the rest 0, so the comparison
// does not depend on what the parser leaves in the others.
Decoded FromFrame(const LinkFrame& f) {
  Decoded d{f.payloadLength, f.channel, 0, 0, 0, {}};
  if (f.channel == 0) {
    d.controlType = f.controlType;
    d.controlChannel = f.controlChannel;
    d.targetPort = f.targetPort;
  } else {
    EXPECT_EQ(f.payloadSize, f.payloadLength);
    d.payload.assign(f.payload, f.payload + f.payloadSize);
  }
  return d;
}

// Reassembles the way the receive path does: append, parse whole frames from
// the front, consume them.
class Reassembler {
 public:
  void Feed(const uint8_t* data, size_t size) {
    buffer_.Append(data, size);
    LinkFrame frame;
    // A return of 0 means that more bytes are needed. Malformed control frames still return their
    // size, so they are stepped over and the stream stays aligned.
    while (size_t used = ParseLinkFrame(buffer_.data(), buffer_.size(), frame)) {
      frames_.push_back(FromFrame(frame));
      // Must come after FromFrame, because frame.payload points into buffer_.
      buffer_.Consume(used);
    }
  }
  const std::vector<Decoded>& frames() const { return frames_; }
  size_t pending() const { return buffer_.size(); }

 private:
  ByteBuffer buffer_;
  std::vector<Decoded> frames_;
};

struct StreamPiece {
  Bytes wire;
  Decoded expected;
};

constexpr uint16_t kInvalid = kLinkInvalidControl;

// Control frames too short for their type decode as kInvalid: type 4 without a channel, or type 2
// without a port. Longer ones are accepted, and the two extra bytes of the type 5 frame are
// ignored, so its port stays 0. The unknown type 9 keeps its number, but its channel is not read.
std::vector<StreamPiece> MixedStream() {
  Bytes big(300);
  // The pattern repeats only after 256 bytes, since 7 and 256 share no factor, so payload bytes
  // that are shifted or lost show up. The length 300 is 0x012C.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes bigWire = {0x01, 0x2C, 0x00, 0x01};
  bigWire.insert(bigWire.end(), big.begin(), big.end());
  return {
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, {2, 0, kLinkPing, 0, 0, {}}},
      {{0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}, {4, 0, kLinkChannelUp, 1, 0, {}}},
      {{0x00, 0x00, 0x00, 0x01}, {0, 1, 0, 0, 0, {}}},
      {{0x00, 0x03, 0x00, 0x07, 'a', 'b', 'c'}, {3, 7, 0, 0, 0, {'a', 'b', 'c'}}},
      {{0x00, 0x00, 0x00, 0x00}, {0, 0, kInvalid, 0, 0, {}}},
      {{0x00, 0x01, 0x00, 0x00, 0x00}, {1, 0, kInvalid, 0, 0, {}}},
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x04}, {2, 0, kInvalid, 0, 0, {}}},
      {{0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}, {4, 0, kInvalid, 0, 0, {}}},
      {{0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x01, 0xBB}, {6, 0, kLinkNewChannel, 1, 443, {}}},
      {{0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0xFF, 0xFF}, {6, 0, kLinkChannelDown, 2, 0, {}}},
      {{0x00, 0x04, 0x00, 0x00, 0x00, 0x09, 0x12, 0x34}, {4, 0, 9, 0, 0, {}}},
      {bigWire, {300, 1, 0, 0, 0, big}},
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x01}, {2, 0, kLinkPong, 0, 0, {}}},
  };
}

Bytes WireOf(const std::vector<StreamPiece>& pieces) {
  Bytes wire;
  for (const StreamPiece& p : pieces) wire.insert(wire.end(), p.wire.begin(), p.wire.end());
  return wire;
}

std::vector<Decoded> ExpectedOf(const std::vector<StreamPiece>& pieces) {
  std::vector<Decoded> expected;
  for (const StreamPiece& p : pieces) expected.push_back(p.expected);
  return expected;
}

TEST(ParseLinkFrame, DecodesEveryTwoAndThreeWaySplitOfAStream) {
  const std::vector<StreamPiece> pieces = MixedStream();
  const Bytes wire = WireOf(pieces);
  const std::vector<Decoded> expected = ExpectedOf(pieces);

  // The stream has 386 bytes, which makes 75078 splits, including those with empty pieces.
  for (size_t a = 0; a <= wire.size(); ++a) {
    for (size_t b = a; b <= wire.size(); ++b) {
      Reassembler r;
      r.Feed(wire.data(), a);
      r.Feed(wire.data() + a, b - a);
      r.Feed(wire.data() + b, wire.size() - b);
      ASSERT_EQ(r.frames(), expected) << "split at " << a << " and " << b;
      ASSERT_EQ(r.pending(), 0u);
    }
  }
}

TEST(ParseLinkFrame, DecodesAByteAtATime) {
  const std::vector<StreamPiece> pieces = MixedStream();
  const Bytes wire = WireOf(pieces);
  Reassembler r;
  // The parser sees every incomplete length of every frame here and must return 0 each time
  // without losing its place.
  for (uint8_t byte : wire) r.Feed(&byte, 1);
  EXPECT_EQ(r.frames(), ExpectedOf(pieces));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(ParseLinkFrame, NeedsTheWholeFrameAndReadsNothingBeyondIt) {
  Bytes frame = {0x00, 0x05, 0x00, 0x01, 1, 2, 3, 4, 5};
  LinkFrame out;
  for (size_t size = 0; size < frame.size(); ++size) EXPECT_EQ(ParseLinkFrame(frame.data(), size, out), 0u);
  EXPECT_EQ(ParseLinkFrame(frame.data(), frame.size(), out), frame.size());
  // The payload is not copied, so a LinkFrame is usable only as long as the bytes it was parsed
  // from.
  EXPECT_EQ(out.payload, frame.data() + 4);

  // Short control frames exactly at the end of the bytes: only their own
  // bytes are read (the sanitizer build catches a read past the end).
  for (const Bytes& shortFrame : {Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x01, 0x00, 0x00, 0x00},
                                  Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x02},
                                  Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00}}) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[shortFrame.size()]);
    std::copy(shortFrame.begin(), shortFrame.end(), exact.get());
    LinkFrame f;
    // The whole frame counts as used although its content is invalid. The last one has type 3 with
    // only one byte of its channel.
    EXPECT_EQ(ParseLinkFrame(exact.get(), shortFrame.size(), f), shortFrame.size());
    EXPECT_EQ(f.controlType, kLinkInvalidControl);
  }
}

TEST(ParseLinkFrame, CarriesTheLargestPayload) {
  Bytes frame(4 + 65535, 0x5A);
  frame[0] = 0xFF;
  frame[1] = 0xFF;
  frame[2] = 0x00;
  frame[3] = 0x01;
  frame.push_back(0x00);  // first byte of a following frame
  LinkFrame out;
  // 65535 is the most a 16-bit length can say, so the frame takes 65539 bytes. The vector holds
  // 65540, and two fewer leaves the frame one byte short.
  EXPECT_EQ(ParseLinkFrame(frame.data(), frame.size() - 2, out), 0u);
  EXPECT_EQ(ParseLinkFrame(frame.data(), frame.size(), out), 4u + 65535u);
  EXPECT_EQ(out.payloadSize, 65535u);
  EXPECT_EQ(out.channel, 1);
}

}  // namespace

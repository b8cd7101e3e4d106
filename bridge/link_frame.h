#pragma once
// Codec of the camera link: frames of a 2-byte big-endian payload length, a
// 2-byte big-endian channel and the payload. Channel 0 carries control
// messages (type, then 2-byte arguments); channel 1 carries the TCP stream.

#include <cstddef>
#include <cstdint>

enum LinkControlType : uint16_t {
  kLinkPing = 0,
  kLinkPong = 1,
  kLinkNewChannel = 2,
  kLinkCloseChannel = 3,
  kLinkChannelUp = 4,
  kLinkChannelDown = 5,
};

constexpr size_t kLinkHeaderSize = 4;
constexpr size_t kMaxDataPayloadOut = 1024;  // the host's data frames
constexpr uint16_t kLinkInvalidControl = 0xFFFF;  // a control frame too short for its type

struct LinkFrame {
  uint16_t payloadLength = 0;
  uint16_t channel = 0;
  uint16_t controlType = 0;     // channel 0 only; kLinkInvalidControl when malformed
  uint16_t controlChannel = 0;  // first argument of types 2 to 5
  uint16_t targetPort = 0;      // second argument of type 2
  const uint8_t* payload = nullptr;  // data frames: view into the caller's bytes
  uint32_t payloadSize = 0;
};

// Builders return the bytes written, or 0 (nothing written) when capacity is short.
int BuildPongFrame(uint8_t* buffer, size_t capacity);
int BuildNewChannelFrame(uint8_t* buffer, size_t capacity, int channel, uint16_t targetPort);
int BuildCloseChannelFrame(uint8_t* buffer, size_t capacity, int channel);
int WriteDataFrameHeader(uint8_t* buffer, size_t capacity, int channel, uint16_t payloadLength);
// The caller guarantees at least 4 bytes. Returns 4.
int ReadLinkFrameHeader(const uint8_t* data, size_t size, uint16_t& payloadLength, uint16_t& channel);
// 4 + L when data holds the whole frame, else 0.
size_t ParseLinkFrame(const uint8_t* data, size_t size, LinkFrame& out);

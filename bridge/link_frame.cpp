/*
 * Turns link messages into bytes and received bytes back into LinkFrame records, without
 * allocating or keeping state. The builders for control messages share BuildControlFrame, while
 * WriteDataFrameHeader writes just the header and leaves the payload to its caller. ParseLinkFrame
 * reads one frame per call: its result is the number of bytes the frame takes, and 0 means that
 * more bytes are needed.
 */
#include "bridge/link_frame.h"

namespace {

void PutU16(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  at[1] = static_cast<uint8_t>(value & 0xFF);
}

uint16_t GetU16(const uint8_t* at) {
  return static_cast<uint16_t>((static_cast<unsigned>(at[0]) << 8) | at[1]);
}

// Writes a control frame of the type and its arguments; 0 when it does not fit.
int BuildControlFrame(uint8_t* buffer, size_t capacity, uint16_t type, const uint16_t* args,
                      size_t argCount) {
  // Two bytes of type plus two per argument: a new-channel frame has 2 arguments, so payload is 6
  // and total 10.
  const size_t payload = 2 + 2 * argCount;
  const size_t total = kLinkHeaderSize + payload;
  if (buffer == nullptr || capacity < total) return 0;
  PutU16(buffer, static_cast<unsigned>(payload));
  PutU16(buffer + 2, 0);
  PutU16(buffer + 4, type);
  for (size_t i = 0; i < argCount; ++i) PutU16(buffer + 6 + 2 * i, args[i]);
  return static_cast<int>(total);
}

}  // namespace

int BuildPongFrame(uint8_t* buffer, size_t capacity) {
  return BuildControlFrame(buffer, capacity, kLinkPong, nullptr, 0);
}

int BuildNewChannelFrame(uint8_t* buffer, size_t capacity, int channel, uint16_t targetPort) {
  const uint16_t args[2] = {static_cast<uint16_t>(channel & 0xFFFF), targetPort};
  return BuildControlFrame(buffer, capacity, kLinkNewChannel, args, 2);
}

int BuildCloseChannelFrame(uint8_t* buffer, size_t capacity, int channel) {
  const uint16_t args[1] = {static_cast<uint16_t>(channel & 0xFFFF)};
  return BuildControlFrame(buffer, capacity, kLinkCloseChannel, args, 1);
}

int WriteDataFrameHeader(uint8_t* buffer, size_t capacity, int channel, uint16_t payloadLength) {
  if (buffer == nullptr || capacity < kLinkHeaderSize) return 0;
  PutU16(buffer, payloadLength);
  PutU16(buffer + 2, static_cast<unsigned>(channel & 0xFFFF));
  return static_cast<int>(kLinkHeaderSize);
}

int ReadLinkFrameHeader(const uint8_t* data, size_t /*size*/, uint16_t& payloadLength,
                        uint16_t& channel) {
  payloadLength = GetU16(data);
  channel = GetU16(data + 2);
  return static_cast<int>(kLinkHeaderSize);
}

size_t ParseLinkFrame(const uint8_t* data, size_t size, LinkFrame& out) {
  if (data == nullptr || size < kLinkHeaderSize) return 0;
  // payloadLength and channel are filled even when the frame then turns out to be incomplete, so
  // out counts only if the result is not 0.
  ReadLinkFrameHeader(data, size, out.payloadLength, out.channel);
  const size_t total = kLinkHeaderSize + out.payloadLength;
  if (size < total) return 0;

  const uint8_t* payload = data + kLinkHeaderSize;
  const size_t length = out.payloadLength;
  if (out.channel != 0) {
    // A view, not a copy: it is valid as long as the caller's bytes. The control fields keep their
    // former values here, so check channel before controlType.
    out.payload = payload;
    out.payloadSize = out.payloadLength;
    return total;
  }

  // Control frame: only the frame's own bytes are read; one too short for its
  // type is still consumed whole but marked so that it has no effect.
  out.payload = nullptr;
  out.payloadSize = 0;
  out.controlChannel = 0;
  out.targetPort = 0;
  if (length < 2) {
    out.controlType = kLinkInvalidControl;
    return total;
  }
  out.controlType = GetU16(payload);
  switch (out.controlType) {
    case kLinkNewChannel:
      // Type, channel and port take 2 bytes each, hence at least 6; extra bytes are ignored but
      // still consumed through total.
      if (length < 6) {
        out.controlType = kLinkInvalidControl;
        break;
      }
      out.controlChannel = GetU16(payload + 2);
      out.targetPort = GetU16(payload + 4);
      break;
    case kLinkCloseChannel:
    case kLinkChannelUp:
    case kLinkChannelDown:
      if (length < 4) {
        out.controlType = kLinkInvalidControl;
        break;
      }
      out.controlChannel = GetU16(payload + 2);
      break;
    // Types without arguments and unknown ones keep their type, with both arguments 0.
    default:
      break;
  }
  return total;
}

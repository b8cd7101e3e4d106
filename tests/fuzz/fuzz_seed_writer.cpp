// Writes the seed corpora of the fuzz targets from what the camera simulator
// really sends: its answers to the paths that the service sends, framed on
// the link as the simulator frames them, with its pings and channel messages.
//
//   fuzz_seed_writer <tests/fuzz/corpus>
//
// The output is committed; run again after the simulator's answers change.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/link_frame.h"
#include "tests/support/camera_simulator.h"

namespace fs = std::filesystem;

namespace {

using Sim = CameraSimulator;

// Set once in main before the first Write, which puts each target's seeds in a folder of its own
// below it.
fs::path root;

// Opening the stream empties an existing file, so a new run replaces seeds of the same name; a
// seed that is no longer written here stays on disk until it is deleted by hand. Binary mode keeps
// CR LF and lone LF as given on Windows too.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Asks the simulator directly, without a link in between. The result depends on the properties and
// the probe mode set at the time of the call; a request that the simulator leaves unanswered
// becomes an empty text.
std::string Answer(Sim& sim, const std::string& target) {
  Sim::ReceivedRequest request;
  request.method = "GET";
  request.target = target;
  request.version = "HTTP/1.1";
  return sim.DefaultAnswer(request).value_or("");
}

// Builds a control frame: length, two zero bytes, type and an optional argument, each number in
// two bytes, high byte first. The length counts the type and the argument, so it is 2 or 4: an
// argument of 1 gives 00 04 00 00, the type, then 00 01. The default of -1 means no argument,
// which leaves 0 usable as a real one.
std::string Control(uint16_t type, int argument = -1) {
  std::string frame;
  const uint16_t length = argument < 0 ? 2 : 4;
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length & 0xFF);
  // The explicit count is needed because a plain "\0\0" literal would be read as an empty C
  // string.
  frame += std::string("\0\0", 2);
  frame += static_cast<char>(type >> 8);
  frame += static_cast<char>(type & 0xFF);
  if (argument >= 0) {
    frame += static_cast<char>(argument >> 8);
    frame += static_cast<char>(argument & 0xFF);
  }
  return frame;
}

// The bytes on channel 1 in frames of at most frameSize payload bytes.
std::string Data(const std::string& bytes, size_t frameSize = 65535) {
  // frameSize must be 1 to 65535: 0 would keep the loop from advancing, and a larger piece would
  // not fit the header's 16-bit length. Empty input gives no frame at all. With 64, a text of 150
  // bytes becomes frames of 64, 64 and 22.
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += frameSize) {
    const std::string piece = bytes.substr(at, frameSize);
    uint8_t header[kLinkHeaderSize];
    WriteDataFrameHeader(header, sizeof(header), 1, static_cast<uint16_t>(piece.size()));
    out.append(reinterpret_cast<const char*>(header), sizeof(header)).append(piece);
  }
  return out;
}

// link_receive input: scheme, chunk size, queued paths, then the port's bytes.
std::string LinkInput(int scheme, int chunk, const std::vector<std::string>& paths, const std::string& port) {
  // Each number takes a single byte, so a path can have at most 255 bytes and the chunk size ends
  // at 255 as well. A longer path would wrap its length byte and shift everything that the target
  // reads after it.
  std::string input;
  input += static_cast<char>(scheme);
  input += static_cast<char>(chunk);
  input += static_cast<char>(paths.size());
  for (const std::string& path : paths) input += static_cast<char>(path.size()) + path;
  return input + port;
}

// The answer must hold a CRLF CRLF. Without one, npos + 4 wraps round to 3, and substr would cut
// at a wrong place or throw for a shorter text.
std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Sends the body as one chunk with its size in hexadecimal, then the closing chunk: a body of 18
// bytes is framed as "12", the body and "0". There is no Content-Length, which would take
// precedence in the answer rules.
std::string Chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// A client's WebSocket frame: masked, payload under 65536 bytes.
std::string WsFrame(int opcode, const std::string& payload, bool fin = true) {
  // A constant mask instead of a random one gives the same seed bytes on every run.
  static const uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // The top bit of the second byte marks the frame as masked; the other seven hold a length up to
  // 125, or 126 to announce two length bytes. A payload of 300 bytes gives FE 01 2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  // The mask position starts again at 0 in each frame, also in the later fragments of one message.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

// web_server input: mode (0 HTTP, 1 WebSocket), chunk size, then the bytes.
std::string WebInput(int mode, int chunk, const std::string& bytes) {
  // The mode is made into a string by count because mode 0 is a NUL byte, which would end a C
  // string.
  return std::string(1, static_cast<char>(mode)) + static_cast<char>(chunk) + bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  Sim sim;
  // The simulator's state has to be set before the answers below are fetched, since their text is
  // fixed at that moment and then shared by the seeds of several targets.
  sim.SetThumbnailSize(700);
  sim.SetProperty("iso", "400");
  sim.SetPanTilt(120, -35);

  const std::string kIso = "/ctrl/get?k=iso", kPt = "/ctrl/pt?action=query&detail=y";
  const std::string kPreset = "/ctrl/preset?action=get_info&index=2", kThumb = "/app_data/thm_001.jpg";
  const std::string kStop = "/ctrl/pt?action=stop", kProbe = "/ctrl/getbatch?catalog=security";
  const std::string iso = Answer(sim, kIso);
  const std::string wb = Answer(sim, "/ctrl/get?k=wb");
  const std::string pt = Answer(sim, kPt);
  const std::string preset = Answer(sim, kPreset);
  const std::string thumb = Answer(sim, kThumb);
  const std::string stop = Answer(sim, kStop);
  const std::string missing = Answer(sim, "/ctrl/nothing");
  std::vector<std::pair<std::string, std::string>> probes;
  // The order matters: the seeds below pick these answers by index, with probes[0] for https on,
  // probes[1] for off and probes[2] for 404. The names also become parts of file names.
  const std::pair<const char*, Sim::ProbeMode> kModes[] = {{"on", Sim::ProbeMode::HttpsOn},
                                                           {"off", Sim::ProbeMode::HttpsOff},
                                                           {"404", Sim::ProbeMode::NotFound},
                                                           {"307", Sim::ProbeMode::Redirect307}};
  for (const auto& [name, mode] : kModes) {
    sim.SetSecurityProbeMode(mode);
    probes.emplace_back(name, Answer(sim, kProbe));
  }

  const std::string up = Control(kLinkChannelUp, 1), down = Control(kLinkChannelDown, 1);
  const std::string ping = Control(kLinkPing);
  const int kAuto = 0, kHttp = 1, kHttps = 2;
  Write("link_receive", "iso_after_channel_up", LinkInput(kHttp, 7, {kIso}, up + Data(iso)));
  Write("link_receive", "pings_between_answers",
        LinkInput(kHttp, 3, {kPt, kPreset}, up + ping + Data(pt) + ping + Data(preset)));
  // The path at the head of the queue gets no answer: the image that arrives belongs to the second
  // one. Its bytes are spread over frames of 64, so frame ends and answer ends do not coincide.
  Write("link_receive", "thumbnail_in_small_frames",
        LinkInput(kHttp, 50, {kIso, kThumb}, up + Data(thumb, 64)));
  Write("link_receive", "key_fits_no_queued_path", LinkInput(kHttp, 1, {kIso}, up + Data(wb)));
  // Both answers go through a single Data call, so the end of the first lies inside a frame.
  Write("link_receive", "two_answers_in_one_frame",
        LinkInput(kHttp, 200, {kIso, kStop}, up + Data(iso + stop)));
  // The first answer breaks off after 40 bytes when the channel goes down; a whole one follows
  // after the channel is up again. Two equal paths are queued, one for each attempt.
  Write("link_receive", "channel_down_mid_answer",
        LinkInput(kHttp, 5, {kIso, kIso}, up + Data(iso.substr(0, 40)) + down + up + Data(iso)));
  Write("link_receive", "probe_answer_auto",
        LinkInput(kAuto, 9, {kProbe}, up + Data(probes[0].second)));
  Write("link_receive", "answer_on_other_channel",
        LinkInput(kHttp, 4, {kIso}, up + Control(kLinkChannelUp, 2) + Data(missing)));
  // A TLS 1.2 record header and a little ciphertext, as an https channel carries.
  Write("link_receive", "https_ciphertext",
        LinkInput(kHttps, 11, {kIso}, up + Data(std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'c'))));

  // answer_assembly: the same answers as the data channel's plaintext.
  auto assembly = [](bool probe, int chunk, const std::vector<std::string>& paths, const std::string& text) {
    return LinkInput(probe ? 1 : 0, chunk, paths, text);  // the same layout: flags, chunk, paths, bytes
  };
  Write("answer_assembly", "iso_and_stop", assembly(false, 7, {kIso, kStop}, iso + stop));
  Write("answer_assembly", "thumbnail_drops_key_path", assembly(false, 100, {kIso, kThumb}, thumb));
  Write("answer_assembly", "pt_and_preset", assembly(false, 3, {kPt, kPreset}, pt + preset));
  Write("answer_assembly", "key_fits_nothing", assembly(false, 1, {kIso}, wb));
  // The probe is armed and its path is queued first, with an ordinary answer behind it that should
  // still reach the callback.
  Write("answer_assembly", "probe_by_path", assembly(true, 9, {kProbe, kIso}, probes[1].second + iso));
  // Here the probe's path is not in the queue, so the capture has to rest on the content of the
  // answer.
  Write("answer_assembly", "probe_by_https_on", assembly(true, 5, {kIso}, probes[0].second));
  Write("answer_assembly", "probe_404_then_iso", assembly(true, 2, {kProbe, kIso}, probes[2].second + iso));
  // With no queued path, neither of the two answers can carry one.
  Write("answer_assembly", "chunked_then_empty_queue", assembly(false, 4, {}, Chunked(BodyOf(wb)) + missing));

  Write("camera_answer", "iso", iso);
  Write("camera_answer", "pt_query", pt);
  Write("camera_answer", "preset_info", preset);
  Write("camera_answer", "thumbnail", thumb);
  Write("camera_answer", "not_found", missing);
  Write("camera_answer", "two_answers", iso + stop);
  Write("camera_answer", "chunked", Chunked(BodyOf(wb)));
  // Covers the LF LF header end together with a type in mixed case and with a parameter. By the
  // answer rules it reads as status 200, type "application/json" and the two-byte body {}.
  Write("camera_answer", "lf_line_ends", "HTTP/1.1 200 OK\nContent-Type: Application/JSON; charset=utf-8\n"
                                         "Content-Length: 2\n\n{}");
  for (const auto& [name, answer] : probes) Write("camera_answer", "probe_" + name, answer);

  // The first byte is the length of the key name and must match it: 3 for key, 5 for value, 7 for
  // pan_pos. A hex escape takes in every hex digit that follows, so a name starting with a digit
  // or a to f would need a split literal.
  for (const auto& [name, answer] : probes) Write("camera_json", "probe_" + name, "\x03key" + BodyOf(answer));
  Write("camera_json", "iso_value", "\x05value" + BodyOf(iso));
  Write("camera_json", "key_k", "\x01k{\"k\":\"iso\",\"value\":\"400\"}");
  Write("camera_json", "pt_query", "\x07pan_pos" + BodyOf(pt));

  const std::string host = "Host: 127.0.0.1:17989\r\n";
  // The closing CRLF ends the header, so each line in extra must bring its own CRLF.
  auto get = [&host](const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\n" + host + extra + "\r\n";
  };
  Write("web_server", "api_list", WebInput(0, 0, get("/usbvideoctrl?action=list")));
  // The inner path is percent-encoded so that its ? and = stay inside one query value; decoded it
  // is /ctrl/get?k=iso. The speed 0x10 is a number edge case: read as decimal, it stops at the x
  // and gives 0.
  Write("web_server", "api_forward_pipelined",
        WebInput(0, 9, get("/usbvideoctrl?action=forward&path=%2Fctrl%2Fget%3Fk%3Diso") +
                           get("/usbvideoctrl?action=setPanTiltSpeed&speed=0x10")));
  Write("web_server", "ctrl_forward", WebInput(0, 0, get("/ctrl/get?k=iso", "Connection: close\r\n")));
  // The length of 11 counts the nine characters of JSON and the CRLF behind them.
  Write("web_server", "app_data_post",
        WebInput(0, 3, "POST /app_data/thm_001.jpg?act=thm HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"}\r\n"));
  Write("web_server", "chunked_body",
        WebInput(0, 0, "PUT /ctrl/set?k=wb&v=auto HTTP/1.1\r\n" + host +
                           "Transfer-Encoding: chunked\r\n\r\n4\r\nauto\r\n0\r\n\r\n"));
  Write("web_server", "head_and_options",
        WebInput(0, 0, "HEAD /usbvideoctrl?action=list HTTP/1.1\r\n" + host + "\r\nOPTIONS /ctrl HTTP/1.1\r\n" +
                           host + "\r\n"));
  Write("web_server", "static_files", WebInput(0, 0, get("/static/index.html") + get("/static/sub/app.js")));
  // The same parent step twice, once plain and once as %2e%2e, which decodes to the same two dots.
  Write("web_server", "static_escape", WebInput(0, 0, get("/static/../secret.txt") + get("/static/%2e%2e/secret.txt")));
  // HTTP/1.0 closes the connection by default, so the first request asks to keep it open for the
  // second, which does not ask.
  Write("web_server", "http10_keep_alive",
        WebInput(0, 0, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.0\r\n\r\n"));
  Write("web_server", "upgrade_wrong_path",
        WebInput(0, 0, get("/other", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")));
  // The close frame's payload is the status code 1000, normal closure, high byte first: 03 E8.
  Write("web_server", "ws_ping_text", WebInput(1, 0, WsFrame(1, "ping") + WsFrame(8, "\x03\xe8")));
  // The binary payload holds a NUL byte, hence the explicit length of 3. The last frame repeats
  // the word ping with the binary opcode instead of the text one.
  Write("web_server", "ws_relay_text_binary",
        WebInput(1, 5, WsFrame(1, "{\"cmd\":\"hello\"}") + WsFrame(2, std::string("\x00\x01\xff", 3)) +
                           WsFrame(2, "ping")));
  // The text "ping" comes in two fragments with a control frame between them, which the protocol
  // allows; opcode 0 continues the message. "bye" is a separate literal because its b would
  // otherwise be read as part of the hex escape before it.
  Write("web_server", "ws_fragmented_with_control",
        WebInput(1, 0, WsFrame(1, "pi", false) + WsFrame(9, "keepalive") + WsFrame(0, "ng") +
                           WsFrame(8, std::string("\x03\xe8") + "bye")));
  // Longer than 125 bytes, so WsFrame writes the two-byte length form.
  Write("web_server", "ws_long_frame", WebInput(1, 0, WsFrame(1, std::string(300, 'x'))));

  // camera_event: the simulator's answers as the bridge parses them (mode 1),
  // and answers given field by field (mode 0: status, ok, path, type, error, body).
  const std::pair<const char*, std::string> kEventAnswers[] = {
      {"iso", iso}, {"thumbnail", thumb}, {"pt_query", pt}, {"probe_on", probes[0].second},
      {"not_found", missing}, {"two_answers", iso + stop}};
  for (const auto& [name, answer] : kEventAnswers) Write("camera_event", std::string("answer_") + name, "\x01" + answer);
  // Writes the values in the order in which the target reads them; the body comes last and needs
  // no length. The status is made unsigned before the shifts, so -7 becomes FF FF FF F9. Each text
  // must stay within 255 bytes for its length byte.
  auto fields = [](int32_t status, bool ok, const std::string& path, const std::string& type,
                   const std::string& error, const std::string& body) {
    std::string input(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) input += static_cast<char>((static_cast<uint32_t>(status) >> shift) & 0xFF);
    input += static_cast<char>(ok ? 1 : 0);
    for (const std::string* text : {&path, &type, &error}) input += static_cast<char>(text->size()) + *text;
    return input + body;
  };
  Write("camera_event", "fields_image_empty", fields(200, true, kThumb, "image/jpeg", "", ""));
  // One character short of "image/", so this answer is not an image and its bytes must travel as
  // text, although they are not valid UTF-8.
  Write("camera_event", "fields_image_five_chars", fields(200, true, kThumb, "image", "", "\xFF\xD8\xFF"));
  // Mixes a lone E9 and a C3 without its continuation byte with a valid four-byte character, F0 9F
  // 98 80.
  Write("camera_event", "fields_not_utf8", fields(404, false, "", "text/plain", "HTTP 404", "caf\xE9 \xC3\x28 \xF0\x9F\x98\x80"));
  Write("camera_event", "fields_negative_status", fields(-7, false, kIso, "application/json", "HTTP -7", "{}"));

  // api_query: flags (bit 0 moves supported, bit 1 velocity fails), then the target.
  const std::pair<const char*, std::string> kQueries[] = {
      {"devices", "/usbvideoctrl?action=devices"},
      {"getactive", "/usbvideoctrl?action=getactive"},
      {"listdevice", "/usbvideoctrl?action=listdevice"},
      {"register", "/usbvideoctrl?action=register&deviceId=cam2&serialPort=COM7&name=Kelvra%20Cam%202"},
      {"register_no_port", "/usbvideoctrl?action=register&deviceId=cam3"},
      {"switch_unknown", "/usbvideoctrl?action=switch&deviceId=nope"},
      {"delete", "/usbvideoctrl?action=delete&deviceId=cam2"},
      {"device_key", "/usbvideoctrl?key=device&value=cam2"},
      {"speed", "/usbvideoctrl?key=speed&value=12"},
      {"speed_text", "/usbvideoctrl?key=Speed&value=%2042abc"},
      {"speed_overflow", "/usbvideoctrl?key=speed&value=2147483648"},
      {"move_pan", "/usbvideoctrl?key=pan&continuous=1&direct=Left&duration=5&speed=3"},
      {"move_diagonal", "/usbvideoctrl?key=x&continuous&direct=upright&duration=10&speed=-1"},
      {"move_zoom", "/usbvideoctrl?key=lens_zoom_pos&continuous=1&direct=in&duration=1"},
      {"serial_query", "/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fget%3Fk%3Diso"},
      {"serial_query_bad_path", "/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fget%20x"},
      {"unknown_action", "/usbvideoctrl?action=nothing"},
      {"forward_ctrl", "/ctrl/get?k=iso"},
      {"forward_thumbnail", "/app_data/thm_001.jpg?act=thm"},
      {"catch_all_other", "/other/path"}};
  for (const auto& [name, target] : kQueries) {
    // The name decides the flags byte: a seed whose name starts with "move_" gets bit 0. Its
    // duration must be at most 20 ms, or the target does not report the move as supported.
    const bool move = std::string(name).rfind("move_", 0) == 0;
    Write("api_query", name, std::string(1, move ? '\x01' : '\0') + target);
  }
  // Flags 3 set bits 0 and 1: the move is supported, but the velocity call fails.
  Write("api_query", "move_pan_fails", "\x03/usbvideoctrl?key=pan&continuous=1&direct=right&duration=2");
  // Flags 4 set bit 2, the full queue; this seed meets it on the catch-all route and the next one
  // through the action table.
  Write("api_query", "forward_queue_full", "\x04/ctrl/get?k=wb");
  Write("api_query", "serial_query_queue_full", "\x04/usbvideoctrl?action=serial_query&path=%2Fctrl%2Fpt%3Faction%3Dstop");
  return 0;
}

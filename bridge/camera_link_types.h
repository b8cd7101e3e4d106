#pragma once
// Records of the camera link that its parts share. SerialHttpClient gives
// them their public names (SerialHttpClient::EndpointConfig, ::Scheme,
// ::HttpResponse, ::PendingRequest, ::ResponseHint).

#include <cstdint>
#include <string>

enum class CameraScheme : int32_t { Auto = 0, Http = 1, Https = 2 };

// The camera endpoint behind the data channel.
struct CameraEndpoint {
  CameraScheme scheme = CameraScheme::Http;
  std::string host = "127.0.0.1";
  int32_t targetPort = 80;
  bool tlsVerifyPeer = true;
};

// One camera answer, or the immediate result of a send.
struct CameraHttpResponse {
  std::string path;
  std::string contentType;
  int32_t status = 0;
  std::string body;
  bool ok = false;
  std::string error;
};

// One path-queue entry: a request that waits for its answer.
struct PendingCameraRequest {
  uint64_t id = 0;
  std::string path;
};

// The kind of request that an answer's content shows.
enum class AnswerHint : int { None = 0, Image = 1, PtQuery = 2, CtrlGetByKey = 3, PresetGetInfo = 4 };

// The camera controller: settings, the bridge client's lifecycle, sends and
// the response forwarder.

#include "camera/camera_control.h"

#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "bridge/serial_http_client.h"
#include "core/endpoint_defaults.h"
#include "core/platform.h"
#include "core/text.h"

PerfTimer::PerfTimer(std::string name)
    : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

PerfTimer::~PerfTimer() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  // Integer division drops the fraction: 1,999,999 ns prints as 1 ms.
  const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  // One write per line, so that lines of other threads do not cut into it.
  std::cout << ("[Perf] " + name_ + " took " + std::to_string(ms) + " ms\n") << std::flush;
}

CameraControl::CameraControl() : CameraControl(SystemPollClock()) {}

CameraControl::CameraControl(PollClock pollClock)
    : client_(std::make_unique<SerialHttpClient>()),
      serialPort_(platform::kDefaultSerialPort),
      pollClock_(std::move(pollClock)) {}

CameraControl::~CameraControl() {
  try {
    Shutdown();
  } catch (const std::system_error&) {
    // Only a stop from the poll thread itself is refused; it cannot run a
    // destructor of the object that owns it; the worker then detaches.
  }
}

void CameraControl::SetSerialPort(const std::string& portName) {
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  serialPort_ = portName;
}

void CameraControl::SetBaudRate(int32_t baudRate) {
  if (baudRate <= 0) return;
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  baudRate_ = baudRate;
}

void CameraControl::SetEndpointScheme(const std::string& scheme) {
  const std::string lower = ToLower(scheme);
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  if (lower == "https") {
    scheme_ = "https";
  } else if (lower == "http") {
    scheme_ = "http";
  } else {
    scheme_ = "auto";
  }
  targetPort_ = DefaultPortForScheme(lower == "https");
}

void CameraControl::SetEndpointHost(const std::string& host) {
  if (host.empty()) return;
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  host_ = host;
}

void CameraControl::SetEndpointPort(int32_t port) {
  if (!IsTcpPort(port)) return;
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  targetPort_ = port;
}

void CameraControl::SetTlsVerify(bool verify) {
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  tlsVerifyPeer_ = verify;
}

int32_t CameraControl::Initialize() {
  PerfTimer timer("CameraControl::Initialize");
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  if (!client_) client_ = std::make_unique<SerialHttpClient>();

  SerialHttpClient::EndpointConfig endpoint;
  const std::string scheme = ToLower(scheme_);
  if (scheme == "https") {
    endpoint.scheme = SerialHttpClient::Scheme::Https;
  } else if (scheme == "http") {
    endpoint.scheme = SerialHttpClient::Scheme::Http;
  } else {
    endpoint.scheme = SerialHttpClient::Scheme::Auto;
  }
  endpoint.host = host_.empty() ? "127.0.0.1" : host_;
  if (IsTcpPort(targetPort_)) {
    endpoint.targetPort = targetPort_;
  } else {
    endpoint.targetPort = DefaultPortForScheme(endpoint.scheme == SerialHttpClient::Scheme::Https);
  }
  endpoint.tlsVerifyPeer = tlsVerifyPeer_;
  client_->SetEndpoint(endpoint);

  // The link comes up later on the reader thread; its result says nothing yet.
  client_->Start(serialPort_, baudRate_);

  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  if (responseCallback_) InstallForwarder();
  return 0;
}

int32_t CameraControl::OpenCamera(int32_t /*deviceIndex*/) {
  PerfTimer timer("CameraControl::OpenCamera");
  return 0;
}

void CameraControl::Shutdown() {
  StopPolling();
  ReleaseSerialClient();
}

void CameraControl::ReleaseSerialClient() {
  // Waits until every SendRequest holding the shared lock has returned; otherwise the client could
  // be deleted under a sender.
  std::unique_lock<std::shared_mutex> lock(clientMutex_);
  if (!client_) return;
  client_->Stop();
  client_.reset();
}

// The answer can be stale once the lock is released, so SendRequest tests client_ again under its
// own lock.
bool CameraControl::HasClient() const {
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  return client_ != nullptr;
}

bool CameraControl::SendRequest(const std::string& path, int32_t timeoutMs, std::string* error,
                                int32_t* status) {
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  if (!client_) {
    if (status) *status = 500;
    if (error) *error = "No Serial Client initialized";
    return false;
  }
  const SerialHttpClient::HttpResponse reply = client_->SendRequest("GET", path, "", timeoutMs);
  if (status) *status = reply.status;
  if (reply.ok) {
    // An accepted reply with status 0 becomes 200, while 202 stays 202. A refused reply keeps its
    // status, even 0.
    if (status && *status == 0) *status = 200;
    if (error) error->clear();
    return true;
  }
  if (error) *error = reply.error.empty() ? "Send failed" : reply.error;
  return false;
}

void CameraControl::SetSerialResponseCallback(SerialResponseCallback callback) {
  // Shared is enough because client_ itself is not changed; callbackMutex_ keeps two callers
  // apart. Without a client the callback is just stored for Initialize.
  std::shared_lock<std::shared_mutex> lock(clientMutex_);
  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  responseCallback_ = std::move(callback);
  if (client_) InstallForwarder();
}

void CameraControl::InstallForwarder() {
  // The forwarder keeps its own copy: it runs on the reader thread, possibly
  // with the bridge's TLS lock held, and must not touch this controller.
  client_->SetResponseCallback(
      [callback = responseCallback_](SerialHttpClient::HttpResponse&& reply) {
        // Calling an empty std::function throws std::bad_function_call, so a cleared callback has
        // to be caught here.
        if (!callback) return;
        SerialResponse response;
        response.code = reply.status;
        response.path = std::move(reply.path);
        response.contentType = std::move(reply.contentType);
        response.body = std::move(reply.body);
        response.ok = reply.ok;
        response.error = std::move(reply.error);
        // The response is a local that took over the reply's strings; a receiver that needs them
        // after returning must copy them.
        callback(response);
      });
}

void CameraControl::SetPtzSpeed(int32_t propertyId, int32_t speed) {
  if (speed <= 0) {
    // With the initial entry 6 -> 50, a speed of 0 for id 6 removes it, and a later 30 adds it
    // again.
    ptzSpeed_.erase(propertyId);
  } else {
    ptzSpeed_[propertyId] = speed;
  }
}

CameraControl::PropertyCapabilities CameraControl::GetPropertyCapabilities(int32_t /*propertyId*/) const {
  return PropertyCapabilities{};
}

HRESULT CameraControl::SetContinuousVelocity(int32_t /*propertyId*/, int32_t /*velocity*/) {
  return E_NOTIMPL;
}

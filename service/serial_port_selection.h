#pragma once
// The camera link's port choice at start-up and the camera controller's
// set-up. Main thread only.

#include <iosfwd>
#include <string>

#include "core/service_options.h"

class CameraControl;
class DeviceManager;

// Chooses the start-up port into `port`: a "--serial" port when discovery
// registered it, else the active device's port. False when neither works,
// after the reason (and, for "--serial", the list of devices) went to `err`.
// Progress lines go to `out`. Names and ports in every line are escaped for
// the console (EscapeControlBytes).
bool SelectSerialPort(const ServiceOptions& options, DeviceManager& deviceManager,
                      std::string& port, std::ostream& out, std::ostream& err);

// The six endpoint lines ("Serial Bridge Port: " ... "Serial Endpoint TLS
// Verify: "), in their order.
void PrintEndpointSettings(const ServiceOptions& options, const std::string& port,
                           std::ostream& out);

// Gives the controller the port and the endpoint settings, starts its bridge
// client (which brings the link up later on its own thread) and prints
// "Camera controller initialized". Always true.
bool InitCameraController(CameraControl& camera, const std::string& port, int baudRate,
                          const std::string& scheme, const std::string& host, int targetPort,
                          bool verify, std::ostream& out);

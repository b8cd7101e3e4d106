#include "service/serial_port_selection.h"

#include <exception>
#include <ostream>

#include "camera/camera_control.h"
#include "core/text_escape.h"
#include "devices/device_manager.h"

bool SelectSerialPort(const ServiceOptions& options, DeviceManager& deviceManager,
                      std::string& port, std::ostream& out, std::ostream& err) {
  if (options.serialPortSpecified) {
    out << "User specified serial port: " << EscapeControlBytes(options.serialPort) << std::endl;
    if (deviceManager.IsSerialPortRegistered(options.serialPort)) {
      port = options.serialPort;
      out << "Serial port " << EscapeControlBytes(port) << " found in discovered devices" << std::endl;
      return true;
    }
    err << "Error: Specified serial port '" << EscapeControlBytes(options.serialPort)
        << "' not found in discovered devices" << std::endl;
    err << "Available devices:" << std::endl;
    const auto devices = deviceManager.GetDevices();
    if (devices.empty()) err << "  No devices discovered" << std::endl;
    for (const DeviceInfo& device : devices) {
      err << "  - " << EscapeControlBytes(device.name) << " on "
          << EscapeControlBytes(device.serialPort) << std::endl;
    }
    return false;
  }

  if (deviceManager.HasActiveDevice()) {
    try {
      const DeviceInfo device = deviceManager.GetActiveDevice();
      port = device.serialPort;
      if (port.empty()) {
        err << "Error: Active device has no serial port. Please specify --serial" << std::endl;
        return false;
      }
      out << "Using auto-discovered device: " << EscapeControlBytes(device.name) << " on "
          << EscapeControlBytes(port) << std::endl;
      return true;
    } catch (const std::exception& e) {
      // A hot-plug rediscovery may empty the registry between the two calls.
      err << "Error: " << EscapeControlBytes(e.what()) << std::endl;
      return false;
    }
  }

  err << "Error: No devices discovered. Please connect a Kelvra device or specify a serial port "
         "with --serial"
      << std::endl;
  return false;
}

void PrintEndpointSettings(const ServiceOptions& options, const std::string& port,
                           std::ostream& out) {
  out << "Serial Bridge Port: " << EscapeControlBytes(port) << std::endl;
  out << "Serial Bridge Baud: " << options.baudRate << std::endl;
  out << "Serial Endpoint Scheme: " << options.serialScheme << std::endl;
  out << "Serial Endpoint Host: " << EscapeControlBytes(options.serialHost) << std::endl;
  out << "Serial Endpoint Target Port: " << options.serialTargetPort << std::endl;
  out << "Serial Endpoint TLS Verify: " << (options.tlsVerify ? "on" : "off") << std::endl;
}

bool InitCameraController(CameraControl& camera, const std::string& port, int baudRate,
                          const std::string& scheme, const std::string& host, int targetPort,
                          bool verify, std::ostream& out) {
  camera.SetSerialPort(port);
  camera.SetBaudRate(baudRate);
  // The scheme resets the target port, so the port comes after it.
  camera.SetEndpointScheme(scheme);
  camera.SetEndpointHost(host);
  camera.SetEndpointPort(targetPort);
  camera.SetTlsVerify(verify);
  // Comes after all the setters, so that the bridge client starts with the complete endpoint and
  // not with half of the settings.
  camera.Initialize();
  out << "Camera controller initialized" << std::endl;
  camera.OpenCamera(-1);
  return true;
}

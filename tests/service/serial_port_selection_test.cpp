// The start-up port choice and its console lines, over registries built by hand.

#include "service/serial_port_selection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/outside_text.h"

namespace {

// One row of the table that drives SelectSerialPort: the option and registry it starts from, then
// the result, port and console text it must give. Each row gets a registry and streams of its own,
// so rows can be added or reordered without affecting each other.
struct Case {
  const char* name;
  bool specified;
  // Filled in even where specified is false: "COM3" with cam5 active must still give COM5, so the
  // flag decides whether this name counts, not the text being present.
  std::string option;                // --serial
  std::vector<DeviceInfo> devices;   // registered in this order; the first is active
  bool chosen;
  std::string port;
  // Compared whole, so a changed word, space or line break in a message fails the row.
  std::string out, err;
};

TEST(SelectSerialPort, ChoosesAndExplains) {
  const DeviceInfo cam5{"kelvra_1", "Kelvra Cam", "COM5"};
  const DeviceInfo cam7{"kelvra_2", "Kelvra Two", "COM7"};
  const std::vector<Case> cases = {
      {"named and discovered", true, "COM7", {cam5, cam7}, true, "COM7",
       "User specified serial port: COM7\nSerial port COM7 found in discovered devices\n", ""},
      {"named, not discovered (case matters)", true, "com5", {cam5, cam7}, false, "",
       "User specified serial port: com5\n",
       "Error: Specified serial port 'com5' not found in discovered devices\nAvailable devices:\n"
       "  - Kelvra Cam on COM5\n  - Kelvra Two on COM7\n"},
      {"named, nothing discovered", true, "COM9", {}, false, "",
       "User specified serial port: COM9\n",
       "Error: Specified serial port 'COM9' not found in discovered devices\nAvailable devices:\n"
       "  No devices discovered\n"},
      {"active device", false, "COM3", {cam5, cam7}, true, "COM5",
       "Using auto-discovered device: Kelvra Cam on COM5\n", ""},
      {"active device without a port", false, "COM3", {{"device1", "Bare", ""}}, false, "", "",
       "Error: Active device has no serial port. Please specify --serial\n"},
      {"no device", false, "COM3", {}, false, "", "",
       "Error: No devices discovered. Please connect a Kelvra device or specify a serial port "
       "with --serial\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevices machine;
    LineLog console;
    DeviceManager devices(nullptr, machine.Source(), console.Sink());
    // Registration order matters twice: it picks the active device and sets the order of the
    // "Available devices" list, COM5 before COM7.
    for (const DeviceInfo& device : c.devices) devices.AddDevice(device);
    ServiceOptions options;
    options.serialPortSpecified = c.specified;
    options.serialPort = c.option;
    std::ostringstream out, err;
    // Starts empty, and the refused rows expect it to be empty afterwards: a failed choice hands
    // no port back.
    std::string port;
    EXPECT_EQ(c.chosen, SelectSerialPort(options, devices, port, out, err));
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.out, out.str());
    EXPECT_EQ(c.err, err.str());
  }
}

// Device names and ports come from the machine and from "register"; the
// "--serial" name and the host from the command line. None of them may end a
// console line early, forge another or drive the terminal.
TEST(SelectSerialPort, EscapesOutsideTextInEveryLine) {
  // Listed in the order PrintEndpointSettings prints them, because the check below pairs lines and
  // starts by position.
  const std::vector<std::string> settings = {
      "Serial Bridge Port: ",          "Serial Bridge Baud: ",        "Serial Endpoint Scheme: ",
      "Serial Endpoint Host: ",        "Serial Endpoint Target Port: ",
      "Serial Endpoint TLS Verify: "};
  for (const test_support::OutsideText& text : test_support::OutsideTexts()) {
    SCOPED_TRACE(text.name);
    for (const bool specified : {true, false}) {
      FakeDevices machine;
      LineLog console;
      DeviceManager devices(nullptr, machine.Source(), console.Sink());
      devices.AddDevice({"kelvra_1", text.bytes, "COM5" + text.bytes});
      ServiceOptions options;
      options.serialPortSpecified = specified;
      // Can never equal the registered "COM5" name, whatever the text adds, so the specified pass
      // always takes the refusal path and prints both the wanted name and the device list.
      options.serialPort = "COM9" + text.bytes;
      options.serialHost = text.bytes;
      std::ostringstream out, err;
      std::string port;
      EXPECT_EQ(!specified, SelectSerialPort(options, devices, port, out, err));
      // Called even after a refused choice, so the settings lines are checked in both passes. The
      // same stream then holds one selection line and six settings lines.
      PrintEndpointSettings(options, "COM5" + text.bytes, out);

      std::vector<std::string> outStarts =
          specified ? std::vector<std::string>{"User specified serial port: COM9"}
                    : std::vector<std::string>{"Using auto-discovered device: "};
      outStarts.insert(outStarts.end(), settings.begin(), settings.end());
      // A refusal with one device registered gives three error lines; an automatic choice must
      // leave the error stream empty.
      const std::vector<std::string> errStarts =
          specified ? std::vector<std::string>{"Error: Specified serial port 'COM9",
                                               "Available devices:", "  - "}
                    : std::vector<std::string>{};
      const auto check = [&](const std::string& printed, const std::vector<std::string>& starts) {
        const std::vector<std::string> lines = test_support::SplitLines(printed);
        // The count must match before the loop, which indexes starts by line number. A line break
        // let through from the text would give an extra line and stop here.
        ASSERT_EQ(lines.size(), starts.size()) << printed;  // no line forged, none cut
        for (size_t i = 0; i < lines.size(); ++i) {
          EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
          EXPECT_EQ("", test_support::RawByteIn(lines[i])) << lines[i];
        }
      };
      check(out.str(), outStarts);
      check(err.str(), errStarts);
      // Printable text is shown as it is.
      if (test_support::RawByteIn(text.bytes).empty()) {
        // Both streams are joined because the device appears in the error list when a port was
        // specified and in the output line otherwise; both forms put a space before the name.
        EXPECT_NE((out.str() + err.str()).find(" " + text.bytes + " on COM5" + text.bytes),
                  std::string::npos);
      }
    }
  }
}

// The port is passed as an argument while options.serialPort stays unset, so the first line must
// come from the argument. TLS verification set to false has to read "off".
TEST(PrintEndpointSettings, SixLinesInOrder) {
  ServiceOptions options;
  options.baudRate = 921600;
  options.serialScheme = "https";
  options.serialHost = "cam.local";
  options.serialTargetPort = 8443;
  options.tlsVerify = false;
  std::ostringstream out;
  PrintEndpointSettings(options, "COM5", out);
  EXPECT_EQ("Serial Bridge Port: COM5\nSerial Bridge Baud: 921600\nSerial Endpoint Scheme: https\n"
            "Serial Endpoint Host: cam.local\nSerial Endpoint Target Port: 8443\n"
            "Serial Endpoint TLS Verify: off\n",
            out.str());
}

}  // namespace

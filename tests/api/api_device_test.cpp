// The device actions of "/usbvideoctrl" through the real web layer: each step
// of a registry's life with its status, exact body and event.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/api_test_support.h"

namespace {

using namespace api_test;

// The body carries "code":400 whatever the HTTP status is: "Device not found" comes with status
// 404 and "code":400 in its body.
std::string Error(const std::string& message) { return ErrorBody(message); }

// The service runs with default options: no serial port, so the camera link is never started at
// construction, and a device source without devices, so the registry starts empty.
class DeviceActionTest : public ::testing::Test {
 protected:
  // Runs the rows in order against one registry, so a row may depend on those before it. The
  // watcher connects at the first call and is kept for later ones; std::nullopt in a row means
  // that it must see no event for that request.
  void Check(const std::vector<Row>& rows) {
    if (!watcher_) watcher_ = service_.Connect();
    std::vector<Row> requests = rows;
    // Rows hold only the query: "action=devices" becomes "/usbvideoctrl?action=devices". The
    // prefix goes into a copy because the caller's rows are const.
    for (Row& row : requests) row.target = "/usbvideoctrl?" + row.target;
    CheckRows(service_, *watcher_, requests);
  }

  TestLog log_;
  ApiService service_;
  // Declared after the service, so it is destroyed first and the client is gone before the service
  // shuts down.
  std::unique_ptr<WsClient> watcher_;
};

TEST_F(DeviceActionTest, EmptyRegistry) {
  // An unknown id gives 404 on delete but 400 on switch, and no failing row sends an event.
  Check({
      {"action=devices", 200, R"({"activeDeviceId":null,"devices":[],"success":true})",
       std::nullopt},
      {"action=listdevice", 200, R"({"activeDeviceId":null,"devices":[],"success":true})",
       std::nullopt},
      {"action=getactive", 404, Error("No active device"), std::nullopt},
      {"action=delete&deviceId=device1", 404, Error("Device not found"), std::nullopt},
      {"action=switch&deviceId=device1", 400,
       Error("Failed to switch device: Device 'device1' not found"), std::nullopt},
  });
}

// Entries the API itself never makes: one without a port (only "listdevice"
// lists it) and one whose name is not UTF-8, as a device may report it
// (every reply and event that quotes it carries U+FFFD instead).
TEST_F(DeviceActionTest, EntriesThatOnlyTheRegistryCanHold) {
  // The fields are id, name and port. The first entry becomes the active one without a switch, as
  // "listdevice" shows. "devices" has nothing to list and names no active device.
  service_.Devices().AddDevice({"cam0", "Cam", ""});
  Check({
      {"action=devices", 200, R"({"activeDeviceId":null,"devices":[],"success":true})",
       std::nullopt},
      {"action=listdevice", 200,
       R"({"activeDeviceId":"cam0","devices":[{"active":true,"id":"cam0","name":"Cam","serialPort":""}],"success":true})",
       std::nullopt},
  });
  // 0xff is never valid UTF-8. 0xc3 opens a two-byte sequence that "(" cannot finish, so it is
  // replaced alone and "(" stays: K, U+FFFD, U+FFFD, "(".
  service_.Devices().AddDevice({"cam1", "K\xff\xc3(", "vantrel_no_port_7"});
  const std::string cam1 = "{\"id\":\"cam1\",\"name\":\"K\xef\xbf\xbd\xef\xbf\xbd(\",\"serialPort\":\"vantrel_no_port_7\"}";
  // Dropping the opening brace of cam1 lets "active" go in front, since the replies have their
  // keys in alphabetical order.
  const std::string listed = R"({"active":true,)" + cam1.substr(1);
  // cam0 stays active when cam1 is added. "devices" now names cam0 as active although its list
  // leaves that entry out. The switch reply and its event quote the device without "active";
  // "getactive" and the lists include it.
  Check({
      {"action=devices", 200,
       R"({"activeDeviceId":"cam0","devices":[{"active":false,)" + cam1.substr(1) +
           R"(],"success":true})",
       std::nullopt},
      {"action=switch&deviceId=cam1", 200, R"({"device":)" + cam1 + R"(,"success":true})",
       R"({"activeDeviceId":"cam1","device":)" + cam1 +
           R"(,"type":"serial_raw_response","what":"deviceChanged"})"},
      {"action=getactive", 200, R"({"device":)" + listed + R"(,"success":true})", std::nullopt},
      {"action=listdevice", 200,
       R"({"activeDeviceId":"cam1","devices":[{"active":false,"id":"cam0","name":"Cam","serialPort":""},)" +
           listed + R"(],"success":true})",
       std::nullopt},
  });
}

// "register" is bounded: names and ports up to 1024 bytes, up to 1024
// devices; a refusal adds nothing and sends no event.
TEST_F(DeviceActionTest, RegisterRefusesBeyondItsBounds) {
  // Exactly 1024 bytes, the longest text still accepted; one byte more, 1025, is refused.
  const std::string longest(ApiHandler::kMaxDeviceTextBytes, 'n');
  const std::string tooLong = longest + "n";
  // The texts go into the expected JSON unescaped, so this helper suits only values without
  // quotes, backslashes or control characters.
  const auto device = [](const std::string& id, const std::string& name, const std::string& port) {
    return R"({"device":{"id":")" + id + R"(","name":")" + name + R"(","serialPort":")" + port +
           R"("},"message":"Device registered successfully","success":true})";
  };
  const auto added = [](const std::string& id) {
    return R"({"action":"added","deviceId":")" + id + R"(","what":"deviceListChanged"})";
  };
  // The refusals come first, so the id device1 in the third row proves that they left no entry
  // behind.
  Check({
      {"action=register&serialPort=p&name=" + tooLong, 400,
       Error("Failed to register device: name is longer than 1024 bytes"), std::nullopt},
      {"action=register&serialPort=" + tooLong, 400,
       Error("Failed to register device: serialPort is longer than 1024 bytes"), std::nullopt},
      {"action=register&serialPort=" + longest + "&name=" + longest, 200,
       device("device1", longest, longest), added("device1")},
  });
  // Adds device2 to device1023 straight to the registry. With device1 that makes 1023 entries, one
  // below the bound.
  for (size_t i = 2; i < ApiHandler::kMaxRegisteredDevices; ++i) {
    service_.Devices().AddDevice({"device" + std::to_string(i), "n", "p"});
  }
  // The new id is the number of entries plus one: 1023 + 1 gives device1024. That fills the
  // registry, and the next request is refused by the count before any id matters. Without a name
  // the device is called "Device on " and its port.
  Check({
      {"action=register&serialPort=p", 200, device("device1024", "Device on p", "p"),
       added("device1024")},
      {"action=register&serialPort=p", 400,
       Error("Failed to register device: the registry already holds 1024 devices"),
       std::nullopt},
  });
  EXPECT_EQ(service_.Devices().GetDeviceCount(), ApiHandler::kMaxRegisteredDevices);
  // Below the bound again after a delete: the count passes, the computed id is taken.
  Check({
      {"action=delete&deviceId=device5", 200,
       R"({"deviceId":"device5","message":"Device deleted successfully","success":true})",
       R"({"action":"removed","deviceId":"device5","what":"deviceListChanged"})"},
      {"action=register&serialPort=p", 500,
       Error("Failed to register device: Device ID 'device1024' already exists"), std::nullopt},
  });
}

#ifndef _WIN32
// A port that is there and is no serial line would never open, yet be
// switched to and named active: refused before anything is added.
TEST_F(DeviceActionTest, RegisterRefusesAFileThatIsNoSerialLine) {
  // One message serves every kind of path that exists but is no serial line.
  const std::string refused = Error("Failed to register device: serialPort is not a serial line");
  // /dev/zero is a character device but no terminal, and /dev is a directory. The bare name "zero"
  // gets the same answer as the full path. The last two rows show that no refused entry was listed
  // or made active.
  Check({
      {"action=register&serialPort=/dev/zero", 400, refused, std::nullopt},
      {"action=register&serialPort=zero&name=Z", 400, refused, std::nullopt},
      {"action=register&serialPort=/dev", 400, refused, std::nullopt},
      {"action=getactive", 404, Error("No active device"), std::nullopt},
      {"action=listdevice", 200, R"({"activeDeviceId":null,"devices":[],"success":true})",
       std::nullopt},
  });
  EXPECT_EQ(service_.Devices().GetDeviceCount(), 0u);
}
#endif

TEST_F(DeviceActionTest, RegisterListSwitchAndDelete) {
  // Registering does not need the port to open: these names are accepted, and later switched to,
  // with no simulator behind them.
  const std::string p1 = "vantrel_no_port_1";
  const std::string p3 = "vantrel_no_port_3";
  const std::string dev1 = R"({"id":"device1","name":"Device on )" + p1 + R"(","serialPort":")" + p1 + R"("})";
  const std::string dev2 = R"({"id":"device2","name":"Cam B","serialPort":")" + p1 + R"("})";
  // An ordinary literal, because a raw one would keep \xc3\xa9 as eight characters instead of the
  // two UTF-8 bytes of the accented letter.
  const std::string dev3 = "{\"id\":\"device3\",\"name\":\"Kamera \xc3\xa9\",\"serialPort\":\"" + p3 + "\"}";
  // Turns the form of the register and switch replies into that of the lists: {"id":"device1",...
  // becomes {"active":true,"id":"device1",...
  const auto listed = [](const std::string& device, bool active) {
    return std::string(R"({"active":)") + (active ? "true" : "false") + "," + device.substr(1);
  };
  // The order of the rows matters. The first registration becomes active and so cannot be deleted
  // until a switch moves away from it. Refused rows use up no id, so the accepted Kamera row gets
  // device3. Deleting device2 leaves two entries, and 2 + 1 gives the id that is already taken.
  // "key=Device&value=" is a second spelling of the switch, and ids are compared with case, so
  // "Device1" is not found.
  Check({
      {"action=register", 400, Error("Missing serialPort parameter"), std::nullopt},
      {"action=register&name=x&serialPort=", 400, Error("Missing serialPort parameter"),
       std::nullopt},
      {"action=register&serialPort=" + p1, 200,
       R"({"device":)" + dev1 + R"(,"message":"Device registered successfully","success":true})",
       R"({"action":"added","deviceId":"device1","what":"deviceListChanged"})"},
      // The same port twice, under two ids.
      {"action=register&serialPort=" + p1 + "&name=Cam+B", 200,
       R"({"device":)" + dev2 + R"(,"message":"Device registered successfully","success":true})",
       R"({"action":"added","deviceId":"device2","what":"deviceListChanged"})"},
      // A name or port that is not UTF-8 would break every later list reply.
      {"action=register&serialPort=" + p3 + "&name=%FF", 400,
       Error("Failed to register device: name is not valid UTF-8"), std::nullopt},
      {"action=register&serialPort=%C3", 400,
       Error("Failed to register device: serialPort is not valid UTF-8"), std::nullopt},
      {"action=register&serialPort=" + p3 + "&name=Kamera%20%C3%A9", 200,
       R"({"device":)" + dev3 + R"(,"message":"Device registered successfully","success":true})",
       R"({"action":"added","deviceId":"device3","what":"deviceListChanged"})"},
      {"action=devices", 200,
       R"({"activeDeviceId":"device1","devices":[)" + listed(dev1, true) + "," +
           listed(dev2, false) + "," + listed(dev3, false) + R"(],"success":true})",
       std::nullopt},
      {"action=listdevice", 200,
       R"({"activeDeviceId":"device1","devices":[)" + listed(dev1, true) + "," +
           listed(dev2, false) + "," + listed(dev3, false) + R"(],"success":true})",
       std::nullopt},
      {"action=getactive", 200, R"({"device":)" + listed(dev1, true) + R"(,"success":true})",
       std::nullopt},
      {"action=delete&deviceId=device1", 500,
       Error("Failed to delete device: Cannot remove active device. Switch to another device first."),
       std::nullopt},
      {"action=delete&deviceId=device2", 200,
       R"({"deviceId":"device2","message":"Device deleted successfully","success":true})",
       R"({"action":"removed","deviceId":"device2","what":"deviceListChanged"})"},
      {"action=delete&deviceId=device2", 404, Error("Device not found"), std::nullopt},
      // Two entries: the computed id device3 is taken.
      {"action=register&serialPort=other", 500,
       Error("Failed to register device: Device ID 'device3' already exists"), std::nullopt},
      // The active device: the reply and the event of any switch (the link,
      // which nothing has placed yet, is started on its port).
      {"action=switch&deviceId=device1", 200, R"({"device":)" + dev1 + R"(,"success":true})",
       R"({"activeDeviceId":"device1","device":)" + dev1 +
           R"(,"type":"serial_raw_response","what":"deviceChanged"})"},
      {"key=Device&value=device3", 200, R"({"device":)" + dev3 + R"(,"success":true})",
       R"({"activeDeviceId":"device3","device":)" + dev3 +
           R"(,"type":"serial_raw_response","what":"deviceChanged"})"},
      {"action=getactive", 200, R"({"device":)" + listed(dev3, true) + R"(,"success":true})",
       std::nullopt},
      {"action=switch&deviceId=Device1", 400,
       Error("Failed to switch device: Device 'Device1' not found"), std::nullopt},
  });
}

// Registration counts the devices that discovery found as well.
TEST(DiscoveredDevices, RegistrationNumbersAfterThem) {
  // Locals are destroyed in reverse order, so the service goes before the fake devices whose
  // source it was given, and the log goes last.
  TestLog log;
  FakeMachine machine;
  AddCompositeCamera(machine, 0, "Kelvra A", "vantrel_no_port_5", "SN1");
  AddCompositeCamera(machine, 1, "Kelvra B", "vantrel_no_port_6", "SN2");
  FakeDevices fake(machine);
  ServiceOptions options;
  // The source has to be set before the service is built, because the constructor hands it to the
  // device manager.
  options.deviceSource = fake.Source();
  ApiService service(options);
  const std::vector<DeviceInfo> discovered = service.Devices().GetDevices();
  // Stops the test here on any other count, since discovered[0] is read below.
  ASSERT_EQ(discovered.size(), 2u);
  auto watcher = service.Connect();
  // The targets are written out in full, as no fixture adds the prefix here. The first discovered
  // camera is active without any registration; its id is taken from the registry, not assumed. Two
  // entries are present, so the registered device becomes 2 + 1, device3.
  CheckRows(service, *watcher, {
      {"/usbvideoctrl?action=getactive", 200,
       R"({"device":{"active":true,"id":")" + discovered[0].id + R"(","name":"Kelvra A",)"
       R"("serialPort":"vantrel_no_port_5"},"success":true})", std::nullopt},
      {"/usbvideoctrl?action=register&serialPort=x", 200,
       R"({"device":{"id":"device3","name":"Device on x","serialPort":"x"},)"
       R"("message":"Device registered successfully","success":true})",
       R"({"action":"added","deviceId":"device3","what":"deviceListChanged"})"},
  });
}

}  // namespace

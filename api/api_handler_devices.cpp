// The device actions: list, register, report, switch and delete devices.
#include <exception>
#include <stdexcept>
#include <string>

#include "api/api_handler.h"
#include "api/query_text.h"
#include "bridge/serial_port.h"
#include "devices/device_manager.h"

using api_detail::QueryValue;

namespace {

// Shared by the list, register, active and switch replies and by the deviceChanged event, so a key
// added here appears in all of them.
nlohmann::json DeviceObject(const DeviceInfo& device) {
  return {{"id", device.id}, {"name", device.name}, {"serialPort", device.serialPort}};
}

// The caller reads the active id once and passes it in, so every entry of a list is compared with
// the same id.
nlohmann::json ListedDeviceObject(const DeviceInfo& device, const std::string& activeId) {
  nlohmann::json object = DeviceObject(device);
  object["active"] = device.id == activeId;
  return object;
}

// True when the JSON library can write the text; otherwise `reason` says why.
bool IsWritableText(const std::string& text, const char* what, std::string& reason) {
  // Building the JSON value does not check the encoding; only the strict dump throws on bytes that
  // are not UTF-8. That is why the text is serialised and the result discarded.
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    reason = std::string(what) + " is not valid UTF-8";
    return false;
  }
}

bool FitsRegistry(const std::string& text, const char* what, std::string& reason) {
  if (text.size() <= ApiHandler::kMaxDeviceTextBytes) return true;
  reason = std::string(what) + " is longer than " + std::to_string(ApiHandler::kMaxDeviceTextBytes) +
           " bytes";
  return false;
}

}  // namespace

web::Response ApiHandler::HandleDevices() {
  try {
    const std::vector<DeviceInfo> devices = deviceManager_->GetDevices();
    const std::string activeId = deviceManager_->GetActiveDeviceId();
    nlohmann::json list = nlohmann::json::array();
    for (const DeviceInfo& device : devices) {
      // Entries without a serial port are left out here, while HandleListDevice reports them too.
      if (!device.serialPort.empty()) list.push_back(ListedDeviceObject(device, activeId));
    }
    // activeDeviceId is null when nothing was listed, even if the manager names an active device.
    nlohmann::json active = list.empty() ? nlohmann::json() : nlohmann::json(activeId);
    return JsonReply(200, SuccessJson({{"activeDeviceId", active}, {"devices", list}}));
  } catch (const std::exception& e) {
    // This also catches a failed serialisation in JsonReply, so the client still gets a JSON error
    // body.
    return ErrorReply(500, std::string("Failed to list devices: ") + e.what());
  }
}

web::Response ApiHandler::HandleRegister(const web::Request& request) {
  try {
    const std::string serialPort = QueryValue(request, "serialPort");
    std::string name = QueryValue(request, "name");
    if (serialPort.empty()) return ErrorReply(400, "Missing serialPort parameter");
    // Refused before anything is added: an entry too long or too many would
    // let clients grow the registry (and every list reply) without bound, and
    // one that is not UTF-8 could only be listed altered. Only this action
    // adds entries by hand; discovery registers the few cameras it finds.
    std::string reason;
    if (!FitsRegistry(serialPort, "serialPort", reason) || !FitsRegistry(name, "name", reason) ||
        !IsWritableText(serialPort, "serialPort", reason) || !IsWritableText(name, "name", reason)) {
      return ErrorReply(400, "Failed to register device: " + reason);
    }
    // A file that is there and is no serial line never opens: registered, it
    // would be switched to and named active while the link retries for ever.
    if (NamesExistingNonSerialFile(serialPort, reason)) {
      return ErrorReply(400, "Failed to register device: serialPort " + reason);
    }
    const size_t count = deviceManager_->GetDeviceCount();
    if (count >= kMaxRegisteredDevices) {
      return ErrorReply(400, "Failed to register device: the registry already holds " +
                                 std::to_string(kMaxRegisteredDevices) + " devices");
    }
    if (name.empty()) name = "Device on " + serialPort;
    DeviceInfo device;
    device.id = "device" + std::to_string(count + 1);
    device.name = name;
    device.serialPort = serialPort;
    deviceManager_->AddDevice(device);
    web::Response reply = JsonReply(
        200, SuccessJson({{"device", DeviceObject(device)},
                          {"message", "Device registered successfully"}}));
    BroadcastEvent({{"action", "added"}, {"deviceId", device.id}, {"what", "deviceListChanged"}});
    return reply;
  } catch (const std::exception& e) {
    return ErrorReply(500, std::string("Failed to register device: ") + e.what());
  }
}

web::Response ApiHandler::HandleGetActive() {
  try {
    // Having no active device is an ordinary state and gets 404; only an exception from the
    // manager or the serialisation becomes 500.
    if (!deviceManager_->HasActiveDevice()) return ErrorReply(404, "No active device");
    nlohmann::json device = DeviceObject(deviceManager_->GetActiveDevice());
    device["active"] = true;
    return JsonReply(200, SuccessJson({{"device", device}}));
  } catch (const std::exception& e) {
    return ErrorReply(500, std::string("Failed to get active device: ") + e.what());
  }
}

web::Response ApiHandler::HandleSwitch(const web::Request& /*request*/, const std::string& id) {
  try {
    // A failed switch has to arrive as an exception, since no result is looked at here. Any
    // std::exception from this block is answered with 400 and its text, anything else with 500.
    deviceManager_->SwitchDevice(id);
    // The device is read back from the manager, so the event and the reply describe what is active
    // now rather than echo the requested id.
    const DeviceInfo active = deviceManager_->GetActiveDevice();
    BroadcastEvent({{"activeDeviceId", active.id},
                    {"device", DeviceObject(active)},
                    {"type", "serial_raw_response"},
                    {"what", "deviceChanged"}});
    return JsonReply(200, SuccessJson({{"device", DeviceObject(active)}}));
  } catch (const std::exception& e) {
    return ErrorReply(400, std::string("Failed to switch device: ") + e.what());
  } catch (...) {
    return ErrorReply(500, "Unknown error during device switch");
  }
}

web::Response ApiHandler::HandleDelete(const web::Request& /*request*/, const std::string& id) {
  // HandleAction already refuses an empty id; this covers direct calls to this public method.
  if (id.empty()) return ErrorReply(400, "Missing deviceId parameter");
  try {
    // Asking first separates an unknown id, answered 404, from a removal that the manager refuses,
    // answered 500.
    if (!deviceManager_->HasDevice(id)) return ErrorReply(404, "Device not found");
    if (!deviceManager_->RemoveDevice(id)) return ErrorReply(500, "Failed to delete device");
    web::Response reply = JsonReply(
        200, SuccessJson({{"deviceId", id}, {"message", "Device deleted successfully"}}));
    // Reached only after a successful removal, so a 404 or a refused removal sends no event.
    BroadcastEvent({{"action", "removed"}, {"deviceId", id}, {"what", "deviceListChanged"}});
    return reply;
  } catch (const std::exception& e) {
    return ErrorReply(500, std::string("Failed to delete device: ") + e.what());
  }
}

web::Response ApiHandler::HandleListDevice(const web::Request& /*request*/) {
  // No handling of its own: an exception reaches the web layer (500).
  const std::vector<DeviceInfo> devices = deviceManager_->GetDevices();
  const std::string activeId = deviceManager_->GetActiveDeviceId();
  nlohmann::json list = nlohmann::json::array();
  // Every device is listed, including those without a serial port.
  for (const DeviceInfo& device : devices) list.push_back(ListedDeviceObject(device, activeId));
  // Null depends on the active id being empty, not on the list being empty as in HandleDevices.
  nlohmann::json active = activeId.empty() ? nlohmann::json() : nlohmann::json(activeId);
  return JsonReply(200, SuccessJson({{"activeDeviceId", active}, {"devices", list}}));
}

#pragma once
// Fixtures of the device manager tests: a console that records lines from
// any thread, and a machine of injected records behind a DeviceSource.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_enumeration.h"
#include "devices/device_manager.h"

class LineLog {
 public:
  DeviceManager::ConsoleSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Waits until `line` was printed `times` times.
  bool WaitFor(const std::string& line, size_t times, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Device-change messages that a test feeds to the monitor thread; each feed
// opened from it reads the same queue. Any thread may Push.
class UeventQueue {
 public:
  void Push(std::string message) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->messages.push_back(std::move(message));
    state_->changed.notify_all();
  }
  int Opened() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->opened;
  }
  std::function<std::unique_ptr<UeventFeed>()> Opener() const {
    auto state = state_;
    return [state]() -> std::unique_ptr<UeventFeed> {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->opened;
      state->woken = false;
      return std::make_unique<Feed>(state);
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    bool woken = false;
    int opened = 0;
  };
  class Feed : public UeventFeed {
   public:
    explicit Feed(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool Next(std::string& message) override {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->changed.wait(lock, [&] { return state_->woken || !state_->messages.empty(); });
      if (state_->woken) return false;
      message = state_->messages.front();
      state_->messages.erase(state_->messages.begin());
      return true;
    }
    void Wake() override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->woken = true;
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What a fake machine lists; topology maps go from instance id (or port
// name, for the port lookup) to the answer. Guarded so that a test may change
// the machine between the passes of refresh threads.
struct FakeMachine {
  std::string systemPort = "COM1";
  std::vector<ListedSerialPort> ports;
  std::map<std::string, std::string> portIds;
  std::map<std::string, std::string> parents;
  std::map<std::string, std::string> locations;
  std::vector<ListedVideoInput> cameras;
  std::string portFailure;
  std::string cameraFailure;
};

class FakeDevices {
 public:
  explicit FakeDevices(FakeMachine machine = {}) : state_(std::make_shared<State>()) {
    state_->machine = std::move(machine);
  }
  void Set(FakeMachine machine) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->machine = std::move(machine);
  }
  // The monitor's feed (Linux; the Windows monitor has its window).
  UeventQueue& Uevents() { return uevents_; }
  // Runs at the start of each later pass's port listing, on the pass's thread.
  void SetPassHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hook = std::move(hook);
  }
  int Passes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->passes;
  }
  DeviceSource Source() const {
    auto state = state_;
    auto lookup = [state](std::map<std::string, std::string> FakeMachine::*table) {
      return [state, table](const std::string& key) {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto& map = state->machine.*table;
        const auto it = map.find(key);
        return it == map.end() ? std::string() : it->second;
      };
    };
    DeviceSource source;
    source.systemPort = state->machine.systemPort;
    source.listSerialPorts = [state] {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        hook = state->hook;
      }
      if (hook) hook();
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->passes;
      return Listing<ListedSerialPort>{state->machine.ports, state->machine.portFailure};
    };
    source.findPortInstanceId = lookup(&FakeMachine::portIds);
    source.getParentInstanceId = lookup(&FakeMachine::parents);
    source.getLocationPath = lookup(&FakeMachine::locations);
    source.openUeventFeed = uevents_.Opener();
    source.listVideoInputs = [state] {
      std::lock_guard<std::mutex> lock(state->mutex);
      return Listing<ListedVideoInput>{state->machine.cameras, state->machine.cameraFailure};
    };
    return source;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    FakeMachine machine;
    std::function<void()> hook;
    int passes = 0;
  };
  std::shared_ptr<State> state_;
  UeventQueue uevents_;
};

inline ListedVideoInput Camera(int index, std::string name, std::string path, bool usb = true,
                               std::string instanceId = "") {
  ListedVideoInput input;
  input.index = index;
  input.friendlyName = std::move(name);
  input.hasPath = !path.empty();
  input.devicePath = std::move(path);
  input.usb = usb;
  input.instanceId = std::move(instanceId);
  return input;
}

// A composite camera: its video interface and its serial port share a parent.
inline void AddCompositeCamera(FakeMachine& m, int index, const std::string& name,
                               const std::string& port, const std::string& serial) {
  const std::string parent = "USB\\VID_ABCD&PID_EF01\\" + serial;
  const std::string video = "USB\\VID_ABCD&PID_EF01&MI_00\\" + serial + "&0";
  const std::string com = "USB\\VID_ABCD&PID_EF01&MI_02\\" + serial + "&2";
  m.cameras.push_back(Camera(index, name, "\\\\?\\usb#vid_abcd&pid_ef01&mi_00#" + serial + "&0#{guid}\\global",
                             true, video));
  m.ports.push_back({port, "\\Device\\USBSER00" + std::to_string(index)});
  m.portIds[port] = com;
  m.parents[video] = parent;
  m.parents[com] = parent;
}

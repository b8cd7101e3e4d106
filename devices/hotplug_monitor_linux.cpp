// The Linux hot-plug monitor: a thread that reads the kernel's uevents from a
// netlink socket and treats an add or remove of a USB device or of a tty
// device as the Windows monitor treats a USB-device or COM-port notification.

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_manager.h"
#include "devices/hotplug_monitor_state.h"
#include "devices/sysfs_device_source.h"

namespace {

constexpr char kEventName[] = "uevent";
constexpr size_t kMessageCapacity = 16 * 1024;

// Next runs on the monitor thread; Wake on a stopping thread. They share
// only the two descriptors, which live as long as the feed.
class NetlinkUeventFeed : public UeventFeed {
 public:
  NetlinkUeventFeed(int socketFd, int wakeFd) : socket_(socketFd), wake_(wakeFd) {}
  ~NetlinkUeventFeed() override {
    close(socket_);
    close(wake_);
  }
  NetlinkUeventFeed(const NetlinkUeventFeed&) = delete;
  NetlinkUeventFeed& operator=(const NetlinkUeventFeed&) = delete;

  bool Next(std::string& message) override {
    std::vector<char> buffer(kMessageCapacity);
    for (;;) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The wake count is left unread, so that every later Next ends too.
      if ((fds[0].revents & POLLIN) != 0) return false;
      if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[1].revents & POLLIN) == 0) {
        return false;
      }
      if ((fds[1].revents & POLLIN) == 0) continue;
      sockaddr_nl sender{};
      iovec iov{buffer.data(), buffer.size()};
      msghdr header{};
      header.msg_name = &sender;
      header.msg_namelen = sizeof(sender);
      header.msg_iov = &iov;
      header.msg_iovlen = 1;
      const ssize_t n = recvmsg(socket_, &header, MSG_DONTWAIT);
      if (n < 0) {
        // A full receive queue lost messages; the next ones still count.
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
        return false;
      }
      // Only the kernel speaks on this group; anything else is not trusted.
      if (sender.nl_pid != 0 || (header.msg_flags & MSG_TRUNC) != 0) continue;
      message.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which still leaves it readable.
    (void)!write(wake_, &one, sizeof(one));
  }

 private:
  int socket_;
  int wake_;
};

}  // namespace

std::unique_ptr<UeventFeed> OpenKernelUeventFeed() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's own events, not udev's re-broadcasts
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return nullptr;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<NetlinkUeventFeed>(fd, wake);
}

bool IsDeviceChangeUevent(const std::string& message, bool& arrival) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\0', start);
    if (end == std::string::npos) end = message.size();
    const std::string field = message.substr(start, end - start);
    const size_t eq = field.find('=');
    if (eq != std::string::npos) fields.emplace(field.substr(0, eq), field.substr(eq + 1));
    start = end + 1;
  }
  const std::string& action = fields["ACTION"];
  if (action != "add" && action != "remove") return false;
  const std::string& subsystem = fields["SUBSYSTEM"];
  const bool usbDevice = subsystem == "usb" && fields["DEVTYPE"] == "usb_device";
  if (!usbDevice && subsystem != "tty") return false;
  arrival = action == "add";
  return true;
}

struct DeviceManager::MonitorState {
  UeventFeed* feed = nullptr;
};


void DeviceManager::HotplugThread() {
  try {
    std::unique_ptr<UeventFeed> feed = source_.openUeventFeed ? source_.openUeventFeed() : nullptr;
    if (!feed) {
      std::cerr << "[DeviceManager] Failed to open hotplug uevent socket" << std::endl;
      return;
    }
    MonitorState state{feed.get()};
    MonitorPublication published(*this, state);
    std::string message;
    // A stop clears the flag before it wakes the feed, so no wake is missed.
    while (monitorWorker_.Running() && feed->Next(message)) {
      bool arrival = false;
      if (IsDeviceChangeUevent(message, arrival)) OnDeviceChange(kEventName, arrival);
    }
  } catch (...) {
    // Nothing may leave the thread; without its feed the monitor only stops.
  }
}

void DeviceManager::WakeHotplugThread() {
  std::lock_guard<std::mutex> lock(refreshMutex_);
  if (monitor_ != nullptr) monitor_->feed->Wake();
}

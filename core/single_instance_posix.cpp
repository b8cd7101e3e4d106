#include "core/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// The guard is a socket bound in the abstract namespace ("\0" + name): no file
// is left behind, and the kernel drops the name with the last descriptor, so a
// crashed service never blocks the next start.
struct SingleInstanceGuard::Impl {
  int fd = -1;
};

SingleInstanceGuard::SingleInstanceGuard() : impl_(std::make_unique<Impl>()) {}

SingleInstanceGuard::~SingleInstanceGuard() { Release(); }

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(const std::string& name) {
  if (impl_->fd >= 0) return Result::Acquired;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof(address.sun_path)) return Result::Unavailable;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  // Close-on-exec: a program started by the service must not keep the guard.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result::Unavailable;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    close(fd);
    return error == EADDRINUSE ? Result::AlreadyRunning : Result::Unavailable;
  }
  impl_->fd = fd;
  return Result::Acquired;
}

void SingleInstanceGuard::Release() {
  if (impl_->fd < 0) return;
  close(impl_->fd);
  impl_->fd = -1;
}

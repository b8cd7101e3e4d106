/*
 * Holds the guard as one owned mutex handle: Acquire creates it or reports another holder, and
 * Release, also run by the destructor, gives it back and clears the handle.
 */
#include "core/single_instance.h"

#include "core/windows_include.h"

struct SingleInstanceGuard::Impl {
  HANDLE mutex = nullptr;
};

SingleInstanceGuard::SingleInstanceGuard() : impl_(std::make_unique<Impl>()) {}

SingleInstanceGuard::~SingleInstanceGuard() { Release(); }

SingleInstanceGuard::Result SingleInstanceGuard::Acquire(const std::string& name) {
  if (impl_->mutex != nullptr) return Result::Acquired;

  HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return Result::Unavailable;
  // The last error must be read before any other call can overwrite it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // This handle refers to a mutex that already existed and is not owned here, so it is closed
    // without ReleaseMutex.
    CloseHandle(mutex);
    return Result::AlreadyRunning;
  }
  impl_->mutex = mutex;
  return Result::Acquired;
}

void SingleInstanceGuard::Release() {
  if (impl_->mutex == nullptr) return;
  ReleaseMutex(impl_->mutex);
  CloseHandle(impl_->mutex);
  impl_->mutex = nullptr;
}

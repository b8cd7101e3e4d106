#pragma once
// Machine-wide guard that lets one service process run at a time. Windows: a
// named mutex. Linux: an abstract Unix socket bound to the same name, which
// the kernel releases when the process ends, however it ends.

#include <memory>
#include <string>

class SingleInstanceGuard {
 public:
  enum class Result { Acquired, AlreadyRunning, Unavailable };

  static constexpr const char* kName = "Global\\Vantrel_Instance_Mutex";

  SingleInstanceGuard();
  ~SingleInstanceGuard();  // Release()
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Unavailable: the guard could not be created for another reason; the
  // caller goes on without one.
  Result Acquire(const std::string& name = kName);
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

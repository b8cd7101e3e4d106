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

  // Creates and owns the guard `name`. AlreadyRunning: another holder exists
  // (on Windows also another guard of this process). Unavailable: the guard
  // could not be created for another reason; the caller goes on without one.
  // On a guard that already holds, returns Acquired and changes nothing.
  Result Acquire(const std::string& name = kName);
  // Gives the guard up; does nothing when none is held.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

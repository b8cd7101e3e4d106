#pragma once
// The one "poll until" of the tests and benchmarks, for conditions that no
// wait of their own (a condition variable, a collector) covers. Header only
// and portable: the Windows tests use it too, though this folder's libraries
// are built on Linux only.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kPollStep{10};

// True as soon as `done` holds; false when it still does not after
// `timeout`. `done` is asked first at once and gets one last look once the
// time-out has passed, so a time-out of zero asks it exactly once; between
// looks the caller's thread sleeps `step`.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = kPollStep) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read the clock before looking, so that the last look comes after the deadline.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace test_support

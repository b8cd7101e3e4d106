#pragma once

#include <chrono>
#include <random>
#include <string>

namespace coretest {

// A guard name no other test or running service uses.
inline std::string UniqueGuardName() {
  static std::mt19937_64 rng(std::random_device{}() ^
                             static_cast<unsigned long long>(
                                 std::chrono::steady_clock::now().time_since_epoch().count()));
  return "Local\\Vantrel_Test_" + std::to_string(rng());
}

}  // namespace coretest

#pragma once
// The test process's resident memory, for tests that bound what a peer can
// make the server hold.

#include <cstddef>

namespace web::test {

// Resident set size in bytes; 0 when the platform does not tell.
std::size_t ResidentBytes();

}  // namespace web::test

#pragma once
// The camera endpoint's port rules, shared by the command line, the camera
// controller and the bridge.

#include <cstdint>

inline constexpr int32_t kHttpPort = 80;
inline constexpr int32_t kHttpsPort = 443;

// The scheme's standard port: 443 for https, 80 for http and for a scheme
// that is still to be detected.
constexpr int32_t DefaultPortForScheme(bool https) { return https ? kHttpsPort : kHttpPort; }

// True for one of the two standard ports (80 and 443).
constexpr bool IsDefaultPort(int32_t port) { return port == kHttpPort || port == kHttpsPort; }

// True for a TCP port number: 1 to 65535.
constexpr bool IsTcpPort(int32_t port) { return port >= 1 && port <= 65535; }

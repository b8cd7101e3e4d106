#pragma once
// HRESULT status values of the camera controller's continuous-move call. On
// Windows they are the system's own; elsewhere a signed 32-bit type with the
// same values, so that callers compile unchanged on both.

#ifdef _WIN32
#include "core/windows_include.h"
#else
#include <cstdint>

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
#endif

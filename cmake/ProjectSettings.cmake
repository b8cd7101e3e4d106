# Compiler settings shared by every target of the tree.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(vantrel_settings INTERFACE)
target_compile_options(vantrel_settings INTERFACE -Wall -Wextra)
if(VANTREL_WERROR)
  target_compile_options(vantrel_settings INTERFACE -Werror)
endif()
target_link_libraries(vantrel_settings INTERFACE Threads::Threads)
target_include_directories(vantrel_settings INTERFACE ${PROJECT_SOURCE_DIR})

if(VANTREL_SANITIZE)
  target_compile_options(vantrel_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantrel_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VANTREL_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz targets link the
  # fuzzer's own main (-fsanitize=fuzzer, tests/fuzz).
  target_compile_options(vantrel_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantrel_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VANTREL_TSAN)
  # -Wno-tsan: Asio's fenced blocks use std::atomic_thread_fence, which TSan
  # does not model; every hand-over between its threads also passes the
  # scheduler's mutex, which TSan does see. Without it -Werror stops the build.
  target_compile_options(vantrel_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(vantrel_settings INTERFACE -fsanitize=thread)
endif()

if(WIN32)
  set(VANTREL_PLATFORM win32)
  # Windows 10 API level; Asio and the SSPI and device APIs need it.
  target_compile_definitions(vantrel_settings INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(vantrel_settings INTERFACE -static -static-libgcc -static-libstdc++)
  # Boost and nlohmann are header-only; the cross compiler sees the host's copies
  # through a folder that holds only them, never the rest of /usr/include.
  set(_hostinc "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${_hostinc}")
  foreach(_lib boost nlohmann)
    if(NOT EXISTS "${_hostinc}/${_lib}")
      file(CREATE_LINK "/usr/include/${_lib}" "${_hostinc}/${_lib}" SYMBOLIC)
    endif()
  endforeach()
  add_library(vantrel_thirdparty INTERFACE)
  target_include_directories(vantrel_thirdparty SYSTEM INTERFACE "${_hostinc}")
  target_link_libraries(vantrel_thirdparty INTERFACE ws2_32 mswsock)
else()
  set(VANTREL_PLATFORM posix)
  find_package(Boost 1.74 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(vantrel_thirdparty INTERFACE)
  target_link_libraries(vantrel_thirdparty INTERFACE Boost::headers nlohmann_json::nlohmann_json)
endif()
target_compile_definitions(vantrel_thirdparty INTERFACE BOOST_ASIO_NO_DEPRECATED)

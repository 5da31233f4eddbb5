#pragma once
// The platform the program runs on and the processor it was built for, as the records
// that describe the installation name them.

#include <string_view>

namespace pixmoor::platform {

#if defined(_WIN32)
inline constexpr std::string_view kHostPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kHostPlatform = "macos";
#else
inline constexpr std::string_view kHostPlatform = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArchitecture = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArchitecture = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArchitecture = "riscv64";
#else
inline constexpr std::string_view kBuildArchitecture = "unknown";
#endif

}  // namespace pixmoor::platform

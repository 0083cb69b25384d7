#pragma once
#include <cstdint>
#include <fstream>
#include <string>

// Whether this process's resident size is its own: under a sanitizer every block carries red zones
// and freed blocks wait in a quarantine, so its growth says nothing about what was held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

// A field of /proc/self/status in bytes: "VmRSS", the resident set now, or "VmHWM", its peak; the
// most there is when the field is missing, so that no bound on it holds.
inline std::uint64_t OwnStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return UINT64_MAX;
}

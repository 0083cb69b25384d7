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

// The /proc folder of the process `pid`, or of this one (0).
inline std::string ProcFolder(int pid) {
  return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
}

// A field of the status of the process `pid` (0: this one) in bytes: "VmRSS", the resident set now,
// or "VmHWM", its peak; the most there is when the field is missing, so that no bound on it holds.
inline std::uint64_t StatusBytes(const std::string& field, int pid = 0) {
  std::ifstream status(ProcFolder(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return UINT64_MAX;
}

// Starts the peak of the resident set ("VmHWM") of the process `pid` (0: this one) again from
// where it is now.
inline bool ResetPeakResidentBytes(int pid = 0) {
  std::ofstream clear(ProcFolder(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

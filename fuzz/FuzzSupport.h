#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the fuzz targets share. A target is one LLVMFuzzerTestOneInput that feeds the input to a
// parser; the documented failures of the parser end an input quietly, and everything else stops
// the run as a finding, so that libFuzzer keeps the input: a sanitizer report, an exception that
// the parser does not document, or a broken invariant (FUZZ_CHECK).

// Prints the finding and the place in the target on stderr and aborts.
[[noreturn]] void FuzzFinding(const char* file, int line, std::string_view what);
// Inside a catch block: a finding described by the exception being handled (libFuzzer's stack
// trace shows where).
[[noreturn]] void FuzzUnexpectedException();

// An invariant the input must not break.
#define FUZZ_CHECK(condition)         \
  ((condition) ? static_cast<void>(0) \
               : FuzzFinding(__FILE__, __LINE__, "check failed: " #condition))

namespace fuzz_detail {
template <class Failure>
bool CurrentExceptionIs() {
  try {
    throw;
  } catch (const Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace fuzz_detail

// Runs the body. True when it completed; false when it raised one of the Expected failures (the
// documented answer to bad input); any other exception is a finding.
template <class... Expected, class Body>
bool FuzzExpecting(Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    if ((fuzz_detail::CurrentExceptionIs<Expected>() || ...)) {
      return false;
    }
    FuzzUnexpectedException();
  }
}

// The input taken apart from the front: single bytes for choices, pieces up to a separator, the
// rest. Past the end every byte is 0 and every piece empty. The views point into the input.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t TakeByte() noexcept;
  // The next `count` bytes, or all that is left.
  std::string_view Take(std::size_t count) noexcept;
  // The bytes up to the first separator (consumed, not returned), or all that is left.
  std::string_view TakeUntil(char separator) noexcept;
  std::string_view Rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

// A folder made for this fuzz run under the system's temporary folder, removed when the process
// exits; VYD_ROOT points at it, so nothing a target does reaches the machine's state root.
const std::string& FuzzScratchDirectory();
// Writes the bytes as the whole content of the file (created or truncated).
void WriteFuzzFile(const std::string& path, std::string_view bytes);

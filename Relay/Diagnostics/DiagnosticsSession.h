#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// One open diagnostics session: the token its cookie carries and the monotonic reading
// (CurrentClock) at which it opened. Threads: a value; DiagnosticsSessionStore guards its list.
class DiagnosticsSession {
 public:
  static constexpr std::size_t kMostTokenBytes = 128;

  // Opens now. Raises InvalidSessionToken for a token longer than kMostTokenBytes.
  explicit DiagnosticsSession(UText<UTF8> token);

  UText<UTF8> Token() const noexcept { return token_.Text(); }
  std::int64_t Opened() const noexcept { return opened_; }
  // More than maximumAge microseconds have passed since it opened; at exactly maximumAge it is
  // still open.
  bool IsExpired(std::int64_t maximumAge) const;

 private:
  CopiedUString<UTF8> token_;
  std::int64_t opened_;
};

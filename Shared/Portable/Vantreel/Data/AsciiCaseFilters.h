#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// ASCII case mapping as byte filters. Lowering maps 'A'-'Z' to 'a'-'z', raising maps 'a'-'z' to
// 'A'-'Z'; every other byte passes unchanged, so digits, punctuation and UTF-8 sequences (bytes
// 0x80-0xFF) stay intact. Both are stateless: Filter copies while input and output room remain and
// stops at a full output, leaving the rest of the input unconsumed (it never raises DataOverflow);
// IsFlushed is always true. Threads: the shared instances have no state and may be used by all
// threads at once.
namespace Ascii {

// The body of the lowering filter, for code that lower-cases a range into a buffer of its own
// (header names, charset names): copies min(input, room) bytes lowered and advances both ranges.
void LowerCaseCopy(ConstByteRange& input, MutableByteRange& output) noexcept;
// The raising twin.
void UpperCaseCopy(ConstByteRange& input, MutableByteRange& output) noexcept;
// A copy of the bytes with 'a'-'z' raised.
std::string UpperCaseString(UText<UTF8> bytes);

class CaseLoweringFilter : public DataFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override {
    LowerCaseCopy(input, output);
  }
  // The process-wide instance, made on first use (thread-safe).
  static CaseLoweringFilter& Instance();
};

class CaseRaisingFilter : public DataFilter {
 public:
  void Filter(ConstByteRange& input, MutableByteRange& output) override {
    UpperCaseCopy(input, output);
  }
  // The process-wide instance, made on first use (thread-safe).
  static CaseRaisingFilter& Instance();
};

}  // namespace Ascii

#pragma once
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"

// A LineReceiver that ignores every call. Threads: it has no state, so the shared instance may be
// used by all threads at once.
class IgnoreLineReceiver : public LineReceiver {
 public:
  void Begin(std::uint64_t) override {}
  void Text(UText<UTF8>) override {}
  void LineBreak(std::uint64_t, std::uint64_t) override {}
  void End(std::uint64_t) override {}

  // The process-wide instance, made on first use.
  static IgnoreLineReceiver& Instance();
};

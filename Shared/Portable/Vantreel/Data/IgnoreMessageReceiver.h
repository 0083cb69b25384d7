#pragma once
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// A MessageReceiver that ignores the whole message: fields go to IgnoreDataReceiver, the body to
// IgnoreLineReceiver. Threads: it has no state, so the shared instance may be used by all threads.
class IgnoreMessageReceiver : public MessageReceiver {
 public:
  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, UText<UTF8>) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override;
  void End(std::uint64_t) override {}

  // The process-wide instance, made on first use.
  static IgnoreMessageReceiver& Instance();
};

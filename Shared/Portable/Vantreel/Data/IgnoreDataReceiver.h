#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// The sink wherever data is to be read and discarded (pumping a request body into it reads the body
// to its end). Accepts any sequence of calls. Threads: it has no state, so the shared instance may
// be used by all threads at once.
class IgnoreDataReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Write(const char*, const char*) override {}
  void End() override {}

  // The process-wide instance, made on first use.
  static IgnoreDataReceiver& Instance();
};
